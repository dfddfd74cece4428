# Every man page renders with groff's warnings on and says nothing, passes
# mandoc's lint down to its style messages, closes every .RS and .EX in the
# section that opens it (both checkers let a section heading close them
# silently, and the rest of the section is then set as an example), and
# holds the sections a user looks for.
# -D GROFF=... -D MANDOC=... -D PAGES_DIR=the folder of the filled-in pages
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
    # The source's line length changes nothing in the output.
    execute_process(COMMAND ${MANDOC} -T lint -W style ${page}
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    string(REGEX REPLACE "[^\n]*STYLE: input text line longer than 80 bytes[^\n]*\n" ""
           lint "${out}${err}")
    if(NOT lint STREQUAL "")
        message(SEND_ERROR "${page}: mandoc -T lint:\n${lint}")
    endif()
    file(STRINGS ${page} lines)
    set(section "(before the first .SH)")
    set(open_rs 0)
    set(open_ex 0)
    foreach(line IN LISTS lines ITEMS ".SH (end of page)")
        if(line MATCHES "^\\.SH ")
            if(NOT open_rs EQUAL 0 OR NOT open_ex EQUAL 0)
                message(SEND_ERROR "${page}: section ${section} leaves ${open_rs} .RS "
                                   "and ${open_ex} .EX open")
            endif()
            set(section "${line}")
            set(open_rs 0)
            set(open_ex 0)
        elseif(line MATCHES "^\\.RS( |$)")
            math(EXPR open_rs "${open_rs} + 1")
        elseif(line MATCHES "^\\.RE( |$)")
            math(EXPR open_rs "${open_rs} - 1")
        elseif(line MATCHES "^\\.EX( |$)")
            math(EXPR open_ex "${open_ex} + 1")
        elseif(line MATCHES "^\\.EE( |$)")
            math(EXPR open_ex "${open_ex} - 1")
        endif()
    endforeach()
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
