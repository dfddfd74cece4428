# A man page as plain text with Windows line ends, for the Windows zip:
# no overstrike, no escape sequences, ASCII quotes.
# -D GROFF=... -D INPUT=page.1 -D OUTPUT=page.txt
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${INPUT}
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff failed on ${INPUT} (${rc}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
