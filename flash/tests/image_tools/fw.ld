/* The test firmware's places: flash, a far piece of flash, RAM. */
MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 128K
         FAR (r) : ORIGIN = 0x08002C03, LENGTH = 1K
         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 8K }
SECTIONS {
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text*) } > FLASH
  .rodata2 : { *(.rodata2) } > FAR
  .data : { *(.data) } > RAM AT > FLASH
}
