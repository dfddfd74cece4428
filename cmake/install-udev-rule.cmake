# Part of cmake --install: puts the udev rule TERM4180_UDEV_RULE where udev
# reads it when the install can, else under the prefix with a note (see
# drivers/CMakeLists.txt).
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(system_rules /etc/udev/rules.d)
set(user_prefix FALSE)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(rules_dir ${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d)
elseif(uid STREQUAL "0" OR DEFINED ENV{DESTDIR})
    set(rules_dir ${system_rules})
else()
    set(rules_dir ${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d)
    set(user_prefix TRUE)
endif()
file(INSTALL DESTINATION ${rules_dir} TYPE FILE FILES ${TERM4180_UDEV_RULE})
if(user_prefix)
    get_filename_component(name ${TERM4180_UDEV_RULE} NAME)
    message(STATUS "udev reads rules only from ${system_rules}; to open FTDI converters "
                   "without root: sudo cp ${rules_dir}/${name} ${system_rules}/")
endif()
