# cmake -D CHECK=<check-layers.cmake> -D WORK=<folder> -P layers_test.cmake
#
# The layer check over small trees of its own: an include down the layers
# passes; one up, one beside, a flat one, a folder in no layer and a stale
# exception each fail with a line that names the file.
set(layers "top" "middle side" "bottom")

function(tree name)
    file(REMOVE_RECURSE ${WORK}/${name})
    foreach(pair IN LISTS ARGN)
        string(REPLACE "=" ";" pair "${pair}")
        list(GET pair 0 path)
        list(GET pair 1 header)
        file(WRITE ${WORK}/${name}/${path} "#include \"${header}\"\n")
    endforeach()
endfunction()

# expect(<tree> <want: pass, or text the failure must hold> [exceptions...])
function(expect name want)
    execute_process(COMMAND ${CMAKE_COMMAND} -D ROOT=${WORK}/${name} "-D LAYERS=${layers}"
                            "-D EXCEPTIONS=${ARGN}" -P ${CHECK}
                    RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
    if(want STREQUAL "pass")
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "${name}: failed where it should pass:\n${err}")
        endif()
    elseif(status EQUAL 0)
        message(FATAL_ERROR "${name}: passed where it should fail")
    else()
        string(FIND "${err}" "${want}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${name}: failed without '${want}':\n${err}")
        endif()
    endif()
endfunction()

tree(down "flash/top/a.cc=flash/middle/b.h" "flash/middle/b.h=flash/bottom/c.h"
          "flash/side/d.cc=flash/bottom/c.h" "flash/top/e.h=flash/top/a.h"
          "flash/tests/t.cc=flash/top/e.h")
expect(down pass)
tree(up "flash/bottom/c.h=flash/top/a.h")
expect(up "flash/bottom/c.h: includes flash/top/a.h")
tree(beside "flash/middle/b.cc=flash/side/d.h")
expect(beside "flash/middle/b.cc: includes flash/side/d.h")
tree(flat "flash/top/a.cc=flash/b.h")
expect(flat "flash/top/a.cc: includes flash/b.h")
tree(stray "flash/elsewhere/x.cc=flash/bottom/c.h")
expect(stray "flash/elsewhere is in no layer")
tree(allowed "flash/bottom/c.h=flash/top/a.h")
expect(allowed pass "flash/bottom/c.h>flash/top/a.h")
tree(stale "flash/bottom/c.h=flash/bottom/d.h")
expect(stale "no longer occurs" "flash/bottom/c.h>flash/top/a.h")
