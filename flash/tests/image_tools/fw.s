@ A small firmware for the image tests: a vector table, code with the
@ serial-number marker, data far from the code at an odd address, and
@ initialised data kept in flash behind the code (three load segments).
    .syntax unified
    .thumb
    .section .isr_vector, "a"
    .word 0x20002000
    .word reset + 1
    .word 0, 0, 0
    .byte 1, 2, 3, 4
    .text
    .thumb_func
reset:
    ldr r0, =0x12345678
    b reset
    .ascii "Terix Technology, 4180, 12345678\r\n"
    .byte 0x55
    .section .rodata2, "a"
    .ascii "far data, odd length"
    .section .data, "aw"
    .word 0xCAFEF00D, 0x01020304
    .byte 9
