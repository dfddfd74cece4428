# PLATFORM_SUFFIX picks the -win32 or -posix implementation of each platform
# service and driver backend.
if(WIN32)
    set(PLATFORM_SUFFIX win32)
else()
    set(PLATFORM_SUFFIX posix)
endif()

# term4180_program(NAME DRIVER_TARGET): the program linked with one driver
# backend.
function(term4180_program name driver)
    add_executable(${name} ${PROJECT_SOURCE_DIR}/src/4180term.cc)
    target_link_libraries(${name} PRIVATE term_core platform_services platform_timing ${driver})
    if(WIN32)
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/wildcard-win32.cc)
    endif()
endfunction()
