# A man page as plain text with Windows line ends, for the Windows zip:
# no overstrike, no escape sequences, ASCII quotes. A section whose heading
# ends in "ON LINUX" (udev, sudo) is left out: it means nothing there.
# -D GROFF=... -D INPUT=page.1 -D OUTPUT=page.txt
file(READ ${INPUT} rest)
set(kept "")
while(NOT rest STREQUAL "")
    # One piece at a time: the preamble, then each section to the next heading.
    string(FIND "${rest}" "\n.SH " at)
    if(at EQUAL -1)
        set(piece "${rest}")
        set(rest "")
    else()
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${rest}" 0 ${at} piece)
        string(SUBSTRING "${rest}" ${at} -1 rest)
    endif()
    if(NOT piece MATCHES "^\\.SH [^\n]* ON LINUX\"?\n")
        string(APPEND kept "${piece}")
    endif()
endwhile()
set(source ${OUTPUT}.roff)
file(WRITE ${source} "${kept}")
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${source}
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE rc)
file(REMOVE ${source})
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff failed on ${INPUT} (${rc}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
