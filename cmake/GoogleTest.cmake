# GoogleTest comes from Debian's sources, so that the Windows cross build and
# the sanitizer builds get a copy built with their own compiler and flags
# (GTEST_SOURCE_DIR: cmake/TestPrerequisites.cmake).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own sources are not held to this project's warning flags.
foreach(t gtest gtest_main)
    target_compile_options(${t} PRIVATE -w)
endforeach()
