# The doctor under Wine: 4180flash.exe on the simulated ftd2xx.dll, through
# doctor_bench.sh with the Wine tests' firmware image.
# -D WINE_RUN=... -D PREFIX=... -D EXE=... -D DLL_DIR=... -D WORK=...
# -D BENCH=doctor_bench.sh -D CHECKER=doctor_report.py
set(ENV{WINEPATH} "${DLL_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/wine_image.cmake)
file(MAKE_DIRECTORY ${WORK}-image)
wine_image(${WORK}-image/fw.hex)
execute_process(COMMAND sh ${BENCH} wine ${WORK} ${WORK}-image/fw.hex ${CHECKER}
                        sh ${WINE_RUN} ${PREFIX} ${EXE}
                INPUT_FILE /dev/null
                RESULT_VARIABLE rc TIMEOUT 300)
if(rc EQUAL 77)
    message(STATUS "SKIPPED")
elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "doctor under Wine: ${rc}")
endif()
