# Runs 4180flash.exe station under Wine beside the simulated ftd2xx.dll: a
# bench of three units with the second refusing every block, --max-units 3
# (exit 2): one plain line per event on the pipe, a record line per unit,
# units 1 and 3 written with their own serial numbers.
# -D WINE_RUN=... -D PREFIX=... -D EXE=... -D DLL_DIR=... -D WORK=...
set(ENV{WINEPATH} "${DLL_DIR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

include(${CMAKE_CURRENT_LIST_DIR}/wine_image.cmake)
wine_image(${WORK}/fw.hex)

set(ENV{SIM4180} "flash=Z:${WORK}/flash.bin,units=3,speed=50,fault=nack:0x31@2")
execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${EXE} station fw.hex --max-units 3 --reset-hold 5
                        --record record.jsonl
    WORKING_DIRECTORY ${WORK}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    TIMEOUT 300)
string(REPLACE "\r" "" err "${err}")
set(wanted "TX4180S1: PASS " "TX4180S3: PASS " "TX4180S2: FAIL " "station: ended: 2 passed, 1 failed")
foreach(line ${wanted})
    string(FIND "${err}" "${line}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "station under Wine (exit ${rc}): no '${line}':\n${out}\n${err}")
    endif()
endforeach()
if(NOT rc EQUAL 2)
    message(FATAL_ERROR "station under Wine ended with ${rc}, not 2:\n${err}")
endif()
file(STRINGS ${WORK}/record.jsonl records)
list(LENGTH records count)
if(NOT count EQUAL 3)
    message(FATAL_ERROR "${count} record lines, not 3:\n${records}")
endif()
foreach(unit 1 3)
    wine_image_flash(TX4180S${unit} want)
    file(READ ${WORK}/flash-TX4180S${unit}.bin got HEX LIMIT 64)
    if(NOT got STREQUAL want)
        message(FATAL_ERROR "unit ${unit}'s flash:\n${got}\nwanted\n${want}")
    endif()
endforeach()
message(STATUS "4180flash.exe station: three units as they came, two written, the refusing one failed")
