#!/bin/sh
# Installs the Debian 12 packages that the project needs:
#   install-deps.sh run    what building and running the Linux programs needs
#   install-deps.sh test   that and what the whole test suite needs (the
#                          default): the second compiler, GoogleTest, the
#                          Windows cross build and Wine (with SQLite built
#                          from Debian's source package), the terminal
#                          sessions, the PostgreSQL ledger's server, the
#                          report's browser (headless chromium under
#                          chromium-driver and selenium), and the package
#                          checks
# Packages already there are left alone, so a second run costs nothing.
set -eu
run_set="cmake g++ make pkg-config libftdi1-dev libsqlite3-dev libncurses-dev"
test_set="clang libclang-rt-14-dev googletest g++-mingw-w64-x86-64-posix wine wine64
  tmux xvfb xclip util-linux python3
  dpkg-dev file lintian unzip groff-base mandoc zsh fish stm32flash libusb-1.0-0-dev
  libpq-dev postgresql postgresql-common tcl xz-utils
  binutils srecord binutils-arm-none-eabi
  usbutils python3-usb python3-ftdi1 ftdi-eeprom
  chromium chromium-driver python3-selenium"
set_name=${1:-test}
case "$set_name" in
run) packages=$run_set ;;
test) packages="$run_set $test_set" ;;
*)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    $SUDO apt-get update -q
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
fi

# The static Windows program links SQLite in its one-file form (the
# amalgamation), made from Debian's source package with Debian's patches, as
# GoogleTest is built from Debian's sources. apt's source command needs
# deb-src lines: they go into an apt state of this script's own, so that the
# system's sources stay as they are.
amalgamation=/usr/src/sqlite3-amalgamation
if [ "$set_name" = test ] && [ ! -f "$amalgamation/sqlite3.c" ]; then
    echo "Building SQLite's amalgamation from Debian's sqlite3 source into $amalgamation"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # The archive and its security archive where this system's own deb
    # lines fetch them (a local mirror or proxy works as it does for apt);
    # DEBIAN_MIRROR=http://host overrides both, as host/debian and
    # host/debian-security; without either, Debian's own.
    . "$(dirname "$0")/apt-sources.sh"
    if [ -n "${DEBIAN_MIRROR:-}" ]; then
        archive=$DEBIAN_MIRROR/debian
        security=$DEBIAN_MIRROR/debian-security
    else
        archive=$(deb_source_uri "$codename")
        security=$(deb_source_uri "$codename-security")
        archive=${archive:-http://deb.debian.org/debian}
        security=${security:-http://deb.debian.org/debian-security}
    fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        printf 'Types: deb-src\nURIs: %s\nSuites: %s %s-updates\n' \
            "$archive" "$codename" "$codename"
        printf 'Components: main\nSigned-By: %s\n\n' "$keyring"
        printf 'Types: deb-src\nURIs: %s\nSuites: %s-security\n' \
            "$security" "$codename"
        printf 'Components: main\nSigned-By: %s\n' "$keyring"
    } >"$work/deb-src.sources"
    mkdir -p "$work/lists/partial" "$work/src" "$work/build"
    apt_private="-o Dir::Etc::SourceList=$work/deb-src.sources -o Dir::Etc::SourceParts=/dev/null
      -o Dir::State::Lists=$work/lists -o APT::Sandbox::User=root"
    # shellcheck disable=SC2086
    apt-get -q $apt_private update >/dev/null
    # shellcheck disable=SC2086
    (cd "$work/src" && apt-get -q $apt_private source sqlite3 >/dev/null)
    tree=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*')
    [ -n "$tree" ] && [ -x "$tree/configure" ] || {
        echo "$0: Debian's sqlite3 source was not unpacked into $work/src" >&2
        exit 1
    }
    (cd "$work/build" && "$tree/configure" >/dev/null && make sqlite3.c >/dev/null)
    $SUDO mkdir -p "$amalgamation"
    $SUDO cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$amalgamation/"
    basename "$tree" | $SUDO tee "$amalgamation/SOURCE" >/dev/null
fi
