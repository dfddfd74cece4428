# The tests need what `install-deps.sh test` installs beyond the run set:
# GoogleTest's sources, python3, groff and, for the man lint of a Linux
# build, mandoc. Without them the programs still build; the tests are left
# out and one line says why.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
find_package(Python3 COMPONENTS Interpreter QUIET)
find_program(GROFF_PROGRAM groff)
set(missing "")
if(NOT EXISTS ${GTEST_SOURCE_DIR}/CMakeLists.txt)
    list(APPEND missing "GoogleTest (${GTEST_SOURCE_DIR})")
endif()
if(NOT Python3_Interpreter_FOUND)
    list(APPEND missing python3)
endif()
if(NOT GROFF_PROGRAM)
    list(APPEND missing groff)
endif()
if(NOT CMAKE_CROSSCOMPILING)
    find_program(MANDOC_PROGRAM mandoc)
    if(NOT MANDOC_PROGRAM)
        list(APPEND missing mandoc)
    endif()
endif()
if(missing)
    list(JOIN missing ", " missing)
    message(NOTICE "Tests off, for want of ${missing}: `sh scripts/install-deps.sh test` "
                   "installs them; -DTERM4180_TESTS=OFF builds without tests and this note.")
    set(TERM4180_TESTS OFF)
endif()
