#!/bin/sh
# Installs what building and testing need on a Debian 12 machine. Packages
# already there are left alone, so a second run costs nothing.
set -eu
packages="cmake g++ clang make pkg-config googletest
  g++-mingw-w64-x86-64-posix wine wine64 libftdi1-dev
  tmux xvfb xclip util-linux python3 stm32flash"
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
