# What `cmake --install` puts in place, and the packages `cpack` makes from
# it: `cpack -G DEB` in the Linux build, `cpack -G ZIP` in the Windows build.
#
#   Linux:   bin/ the programs, share/doc/4180term/ README.md.gz,
#            CHANGELOG.md.gz, copyright; share/man/man1/ the man pages
#            (man/CMakeLists.txt), share/bash-completion/completions/ the
#            completions and the udev rule (drivers/CMakeLists.txt).
#   Windows: one flat folder for the bench PC: the .exe files,
#            README-Windows.txt, LICENSE.txt and the man pages as plain text.
#
# Included before the programs are defined, so that their install(TARGETS)
# rules see the Windows layout.
# The flat layout is fixed (a plain variable, not a cache entry), so that a
# build tree configured before keeps no bin/ of its own for the zip.
if(WIN32)
    set(CMAKE_INSTALL_BINDIR .)
endif()
include(GNUInstallDirs)

set(TERM4180_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TERM4180_DOC_DIR ${PROJECT_BINARY_DIR}/doc)

# Files read here: a change to one of them configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
             ${TERM4180_PACKAGING_DIR}/description.txt
             ${TERM4180_PACKAGING_DIR}/hardware-check.txt)

# The licence once, in LICENSE; the Debian copyright file is made from it.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license_text}")
set(TERM4180_COPYRIGHT "${CMAKE_MATCH_1}")

# What the programs have been checked on, said where a user reads first:
# the Debian description, README-Windows.txt (and the README's top).
file(READ ${TERM4180_PACKAGING_DIR}/hardware-check.txt TERM4180_HARDWARE_CHECK)
string(STRIP "${TERM4180_HARDWARE_CHECK}" TERM4180_HARDWARE_CHECK)

if(WIN32)
    # Text files with Windows line ends, named so that they open on a click.
    configure_file(${TERM4180_PACKAGING_DIR}/README-Windows.txt
                   ${TERM4180_DOC_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${TERM4180_DOC_DIR}/LICENSE.txt
                   @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${TERM4180_DOC_DIR}/README-Windows.txt ${TERM4180_DOC_DIR}/LICENSE.txt
            DESTINATION .)
else()
    # DEP-5 form: the licence text indented, blank lines as " .".
    string(REGEX REPLACE "\n$" "" license_body "${license_text}")
    string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
    string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
    configure_file(${TERM4180_PACKAGING_DIR}/copyright.in ${TERM4180_DOC_DIR}/copyright @ONLY)
    # Compressed as Debian wants documentation (gzip -9n); the copyright file
    # stays plain.
    set(compressed_docs "")
    foreach(doc README.md CHANGELOG.md)
        set(output ${TERM4180_DOC_DIR}/${doc}.gz)
        add_custom_command(OUTPUT ${output}
            COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${doc} > ${output}
            DEPENDS ${PROJECT_SOURCE_DIR}/${doc}
            COMMENT "Compressing ${doc}")
        list(APPEND compressed_docs ${output})
    endforeach()
    add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})
    install(FILES ${compressed_docs} ${TERM4180_DOC_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # Bash completion, where bash-completion looks for it by command name.
    install(FILES ${TERM4180_PACKAGING_DIR}/bash-completion/4180term
                  ${TERM4180_PACKAGING_DIR}/bash-completion/4180flash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# ---- CPack
set(CPACK_PACKAGE_NAME 4180term)
set(CPACK_PACKAGE_VENDOR "The 4180term developers")
# A packager sets these at configure time (README, "Install").
set(TERM4180_PACKAGE_CONTACT "The 4180term developers <4180term@terix.example>"
    CACHE STRING "Maintainer of the packages: name <address>")
set(TERM4180_HOMEPAGE "https://terix.example/4180term"
    CACHE STRING "Home page named by the packages")
set(CPACK_PACKAGE_CONTACT "${TERM4180_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TERM4180_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "serial terminal and STM32 programmer for Terix 4180/4190 synthesizers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The desktop clipboard goes through whichever of these is there; a
    # headless bench needs none (the terminal falls back to OSC 52), so they
    # are not pulled in by default.
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xclip | wl-clipboard | xsel")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    file(READ ${TERM4180_PACKAGING_DIR}/description.txt CPACK_DEBIAN_PACKAGE_DESCRIPTION)
    string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION ".\n${TERM4180_HARDWARE_CHECK}")
    # A package without a Debian revision is a native one, whose Debian
    # changelog is share/doc/4180term/changelog.gz; it is added to the
    # package's tree only, from the release date in CHANGELOG.md.
    file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release_line
         REGEX "^## \\[${PROJECT_VERSION}\\] - ")
    string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+" release_date "${release_line}")
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian-changelog.cmake)
    configure_file(${TERM4180_PACKAGING_DIR}/debian-changelog.cmake.in
                   ${PROJECT_BINARY_DIR}/debian-changelog.cmake @ONLY)
endif()
include(CPack)
