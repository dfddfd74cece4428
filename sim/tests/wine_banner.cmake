# Runs the unmodified 4180term.exe under Wine beside the simulated
# ftd2xx.dll, with a console input it cannot use, and checks that it opened
# the simulated converter and printed its banner; then that a bad SIM4180
# setting makes every open fail.
# -D WINE_RUN=... -D PREFIX=... -D EXE=... -D DLL_DIR=...
set(ENV{WINEPATH} "${DLL_DIR}")

unset(ENV{SIM4180})
execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${EXE}
    WORKING_DIRECTORY ${DLL_DIR}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    TIMEOUT 120)
string(FIND "${out}" "Zentor: Serial terminal/4180/4190 programmer V0.7 (" banner)
string(FIND "${out}" "Using 9600 BAUD" rate)
if(banner EQUAL -1 OR rate EQUAL -1)
    message(FATAL_ERROR "no banner from 4180term.exe (exit ${rc}):\n${out}\n${err}")
endif()
# The terminal cannot use /dev/null as its console: 0, 5, 6 or -1 after the banner.
if(NOT rc MATCHES "^(0|5|6|255|-1)$")
    message(FATAL_ERROR "4180term.exe ended with ${rc}:\n${out}\n${err}")
endif()

set(ENV{SIM4180} "product=0x999")
execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${EXE}
    WORKING_DIRECTORY ${DLL_DIR}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    TIMEOUT 120)
string(FIND "${err}" "SIM4180: bad value '0x999' for product" complaint)
string(FIND "${out}" "***** Can't open 4180/4190 synth. *****" refusal)
if(NOT rc EQUAL 3 OR complaint EQUAL -1 OR refusal EQUAL -1)
    message(FATAL_ERROR "bad setting not refused (exit ${rc}):\n${out}\n${err}")
endif()
message(STATUS "banner printed, bad setting refused")
