# Runs 4180flash.exe under Wine beside the simulated ftd2xx.dll: a write of an
# Intel HEX file to a bench of two units with one refusing every block (exit
# 2, the flash files byte for byte), then a bad SIM4180 setting (no usable
# converter, exit 3).
# -D WINE_RUN=... -D PREFIX=... -D EXE=... -D DLL_DIR=... -D WORK=...
set(ENV{WINEPATH} "${DLL_DIR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

include(${CMAKE_CURRENT_LIST_DIR}/wine_image.cmake)
wine_image(${WORK}/fw.hex)

set(ENV{SIM4180} "flash=Z:${WORK}/flash.bin,units=2,speed=50,fault=nack:0x31@2")
execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${EXE} write fw.hex --all --reset-hold 5
    WORKING_DIRECTORY ${WORK}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    TIMEOUT 300)
string(REPLACE "\r" "" out "${out}")
string(FIND "${out}" "TX4180S1\tok\twrite\t63\tpassed\t" ok)
string(FIND "${out}" "TX4180S2\tfailed\twrite\t0\tnot-done\t" failed)
if(NOT rc EQUAL 2 OR ok EQUAL -1 OR failed EQUAL -1)
    message(FATAL_ERROR "write under Wine (exit ${rc}):\n${out}\n${err}")
endif()

# Unit 1 holds the image with its serial number and erased flash behind it
# (the rest of its page kept as it was); unit 2 is untouched.
wine_image_flash(TX4180S1 want)
file(READ ${WORK}/flash-TX4180S1.bin got HEX LIMIT 64)
if(NOT got STREQUAL want)
    message(FATAL_ERROR "unit 1's flash:\n${got}\nwanted\n${want}")
endif()
file(READ ${WORK}/flash-TX4180S2.bin untouched HEX LIMIT 64)
string(REPEAT "ff" 64 erased)
if(NOT untouched STREQUAL erased)
    message(FATAL_ERROR "unit 2's flash was written:\n${untouched}")
endif()

set(ENV{SIM4180} "product=0x999")
execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${EXE} info
    WORKING_DIRECTORY ${WORK}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    TIMEOUT 120)
string(FIND "${err}" "4180flash: no usable converter" none)
if(NOT rc EQUAL 3 OR none EQUAL -1)
    message(FATAL_ERROR "no converter under Wine (exit ${rc}):\n${out}\n${err}")
endif()
message(STATUS "4180flash.exe wrote and verified one unit, left the failing one alone")
