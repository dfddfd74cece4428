# PLATFORM_SUFFIX picks the -win32 or -posix implementation of each platform
# service and driver backend.
if(WIN32)
    set(PLATFORM_SUFFIX win32)
else()
    set(PLATFORM_SUFFIX posix)
endif()
