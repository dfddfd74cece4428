# Every man page renders with groff's warnings on and says nothing, and holds
# the sections a user looks for.
# -D GROFF=... -D PAGES_DIR=the folder of the filled-in pages
file(GLOB PAGES ${PAGES_DIR}/*.1)
if(PAGES STREQUAL "")
    message(FATAL_ERROR "no man pages in ${PAGES_DIR}")
endif()
foreach(page ${PAGES})
    execute_process(COMMAND ${GROFF} -man -ww -z ${page}
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
        message(SEND_ERROR "${page}: groff ${rc}:\n${out}${err}")
    endif()
    file(READ ${page} text)
    foreach(section NAME SYNOPSIS DESCRIPTION "\"EXIT STATUS\"" "\"SEE ALSO\"")
        string(FIND "${text}" "\n.SH ${section}\n" at)
        if(at EQUAL -1)
            message(SEND_ERROR "${page}: no section ${section}")
        endif()
    endforeach()
    if(text MATCHES "@[A-Z_]+@")
        message(SEND_ERROR "${page}: ${CMAKE_MATCH_0} left unfilled")
    endif()
endforeach()
