#!/bin/sh
# Installs the Debian 12 packages that the project needs:
#   install-deps.sh run    what building and running the Linux programs needs
#   install-deps.sh test   that and what the whole test suite needs (the
#                          default): the second compiler, GoogleTest, the
#                          Windows cross build and Wine, the terminal
#                          sessions, and the package checks
# Packages already there are left alone, so a second run costs nothing.
set -eu
run_set="cmake g++ make pkg-config libftdi1-dev"
test_set="clang libclang-rt-14-dev googletest g++-mingw-w64-x86-64-posix wine wine64
  tmux xvfb xclip util-linux python3
  dpkg-dev file lintian unzip groff-base stm32flash libusb-1.0-0-dev
  binutils srecord binutils-arm-none-eabi"
case "${1:-test}" in
run) packages=$run_set ;;
test) packages="$run_set $test_set" ;;
*)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
fi
