# Runs 4180flash.exe station under Wine beside the simulated ftd2xx.dll: a
# bench of three units with the second refusing every block, --max-units 3
# (exit 2): one plain line per event on the pipe, a record line per unit,
# units 1 and 3 written with their own serial numbers. Then six simulated
# minutes of 8 units plugged in and pulled out on a schedule (SIM4180
# plug=K@MS, unplug=K@MS; station_program.sh hour): every plug written
# exactly once, records to match.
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

# The schedule's check reads the image as bytes: the HEX file's, as a binary.
execute_process(COMMAND python3 -c [=[
import sys
out = bytearray()
for line in open(sys.argv[1]):
    record = bytes.fromhex(line.strip()[1:])
    if record[3] == 0:
        at = record[1] << 8 | record[2]
        out[len(out):] = b"\xff" * max(0, at - len(out))
        out[at:at + record[0]] = record[4:4 + record[0]]
open(sys.argv[2], "wb").write(out)
]=] ${WORK}/fw.hex ${WORK}/fw.bin RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot make fw.bin from fw.hex (python3: ${rc})")
endif()
set(ENV{HOUR_MINUTES} 6)
set(ENV{HOUR_SPEED} 20)
set(ENV{HOUR_STAY} 8-24)
execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/station_program.sh hour ${EXE} ${WORK}/fw.bin
                        ${CMAKE_CURRENT_LIST_DIR}/../../sim/tests/stamped_flash.py ${WORK}/hour
                        ${WINE_RUN} ${PREFIX}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    TIMEOUT 600)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the scheduled plugging under Wine (exit ${rc}):\n${out}\n${err}")
endif()
message(STATUS "4180flash.exe station, plugging: ${out}")
