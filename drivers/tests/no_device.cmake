# Runs the Linux program against the real USB bus, where no converter is
# attached, and checks its whole output and its exit code.
function(expect_run expected_out)
    execute_process(COMMAND ${PROGRAM} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out
                    ERROR_VARIABLE err INPUT_FILE /dev/null TIMEOUT 60)
    if(NOT code STREQUAL "3")
        message(FATAL_ERROR "${PROGRAM} ${ARGN}: exit ${code}, expected 3\n${out}${err}")
    endif()
    if(NOT out STREQUAL expected_out)
        message(FATAL_ERROR "${PROGRAM} ${ARGN}: printed\n[${out}]\nexpected\n[${expected_out}]")
    endif()
    if(NOT err STREQUAL "")
        message(FATAL_ERROR "${PROGRAM} ${ARGN}: unexpected error output [${err}]")
    endif()
endfunction()

# A machine with a converter attached cannot show this.
file(GLOB vendor_files /sys/bus/usb/devices/*/idVendor)
foreach(f ${vendor_files})
    file(READ ${f} vendor)
    if(vendor MATCHES "^0403")
        message("SKIPPED: an FTDI converter is attached")
        return()
    endif()
endforeach()

set(nl "\n")
expect_run("***** Can't open 4180/4190 synth. *****${nl}")
expect_run("*** Can't open serial number ABC ***${nl}***** Can't open 4180/4190 synth. *****${nl}" -S ABC)
