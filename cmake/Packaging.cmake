# What `cmake --install` puts in place, and the packages `cpack` makes from
# it: `cpack -G DEB` in the Linux build, `cpack -G ZIP` in the Windows build.
#
#   Linux:   bin/ the programs, share/doc/4180term/ README.md.gz,
#            CHANGELOG.md.gz, copyright; share/man/man1/ the man pages
#            (man/CMakeLists.txt), share/bash-completion/completions/ the
#            completions (zsh's and fish's in share/zsh/vendor-completions/
#            and share/fish/vendor_completions.d/) and the udev rule
#            (drivers/CMakeLists.txt).
#   Windows: one flat folder for the bench PC: the .exe files,
#            README-Windows.txt, LICENSE.txt and the man pages as plain text,
#            and in LICENSE\ the notices of what the programs link in.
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
    # configure_file ends the template's lines so, not the lines inside a
    # value it puts in: the notice gets its CR LF here.
    string(REPLACE "\n" "\r\n" TERM4180_HARDWARE_CHECK "${TERM4180_HARDWARE_CHECK}")
    configure_file(${TERM4180_PACKAGING_DIR}/README-Windows.txt
                   ${TERM4180_DOC_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${TERM4180_DOC_DIR}/LICENSE.txt
                   @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${TERM4180_DOC_DIR}/README-Windows.txt ${TERM4180_DOC_DIR}/LICENSE.txt
            DESTINATION .)
    # The static programs carry code of others: the mingw-w64 runtime and
    # winpthreads, GCC's runtime (libgcc, libstdc++, libssp: GPL 3 with the
    # GCC Runtime Library Exception, whose text the GPL's names) and SQLite.
    # Their notices come from the Debian packages the build took them from,
    # in LICENSE\ of the zip, with Windows line ends.
    set(notices
        "mingw-w64.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
        "gcc-runtime.txt=/usr/share/doc/gcc-mingw-w64-base/copyright"
        "GPL-3.txt=/usr/share/common-licenses/GPL-3")
    set(notice_files "")
    foreach(notice ${notices})
        string(REGEX MATCH "^([^=]+)=(.*)$" pair "${notice}")
        set(name ${CMAKE_MATCH_1})
        set(source ${CMAKE_MATCH_2})
        if(NOT EXISTS ${source})
            message(FATAL_ERROR "${source} is missing: the zip needs it as LICENSE/${name} "
                                "(`sh scripts/install-deps.sh test` installs its package)")
        endif()
        file(READ ${source} text)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
        string(REPLACE "\n" "\r\n" text "${text}")
        file(WRITE ${TERM4180_DOC_DIR}/LICENSE/${name} "${text}")
        list(APPEND notice_files ${TERM4180_DOC_DIR}/LICENSE/${name})
    endforeach()
    # SQLite is in the public domain: its notice is the one at the top of
    # the amalgamation built in (flash/CMakeLists.txt).
    set(SQLITE_AMALGAMATION_DIR /usr/src/sqlite3-amalgamation CACHE PATH
        "sqlite3.c and sqlite3.h, made by scripts/install-deps.sh")
    set(sqlite_header ${SQLITE_AMALGAMATION_DIR}/sqlite3.h)
    if(NOT EXISTS ${sqlite_header})
        message(FATAL_ERROR "${sqlite_header} is missing (`sh scripts/install-deps.sh test`)")
    endif()
    # From "The author disclaims" to the comment's line of asterisks.
    file(STRINGS ${sqlite_header} header LIMIT_COUNT 40)
    set(blessing "")
    set(taking OFF)
    foreach(line IN LISTS header)
        if(line MATCHES "The author disclaims")
            set(taking ON)
        elseif(line MATCHES "^\\*\\*\\*\\*")
            set(taking OFF)
        endif()
        if(taking)
            string(REGEX REPLACE "^\\*\\* ?" "" line "${line}")
            string(APPEND blessing "${line}\n")
        endif()
    endforeach()
    if(blessing STREQUAL "")
        message(FATAL_ERROR "${sqlite_header} has no public-domain notice at its top")
    endif()
    set(sqlite_source "SQLite")
    if(EXISTS ${SQLITE_AMALGAMATION_DIR}/SOURCE)
        file(STRINGS ${SQLITE_AMALGAMATION_DIR}/SOURCE sqlite_source LIMIT_COUNT 1)
    endif()
    string(REPLACE "\n" "\r\n" blessing
           "${sqlite_source} is built into 4180flash.exe. Its notice:\n\n${blessing}")
    file(WRITE ${TERM4180_DOC_DIR}/LICENSE/sqlite.txt "${blessing}")
    list(APPEND notice_files ${TERM4180_DOC_DIR}/LICENSE/sqlite.txt)
    install(FILES ${notice_files} DESTINATION LICENSE)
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
    # Bash completion, where bash-completion looks for it by command name;
    # 4180flash's zsh and fish completions where those shells look for a
    # package's own.
    install(FILES ${TERM4180_PACKAGING_DIR}/bash-completion/4180term
                  ${TERM4180_PACKAGING_DIR}/bash-completion/4180flash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    install(FILES ${TERM4180_PACKAGING_DIR}/zsh-completion/_4180flash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    install(FILES ${TERM4180_PACKAGING_DIR}/fish-completion/4180flash.fish
            DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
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
    # Depends comes from what the programs link (libftdi1, libusb, SQLite,
    # libpq). libpq5 stays a hard dependency although it brings Kerberos,
    # LDAP and SASL (about 3.6 MB installed beyond libssl3): a bench moves
    # to the factory's PostgreSQL ledger by naming a postgresql:// URI, often
    # where packages cannot be fetched then, and loading libpq at run time
    # would put a table of our own in place of the linker's check of its
    # symbols. A packager who wants the smaller package builds with
    # -DFLASH4180_POSTGRESQL=OFF, and libpq5 leaves Depends.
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
