#!/bin/sh
# usbsim-run.sh COMMAND [ARGS...]: runs any program with the simulated
# libusb-1.0.so.0 in front of the system's, so that the real libftdi1 talks
# to the simulated converters of SIM4180 (sim/README.md).
#
# The library is taken from USBSIM_LIB_DIR when set, else from the build tree
# that COMMAND lies in (build/<preset>/bin/ -> build/<preset>/usbsim/), else
# from build/linux/usbsim.
set -eu
if [ $# -eq 0 ]; then
    echo "usage: usbsim-run.sh COMMAND [ARGS...]" >&2
    exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${USBSIM_LIB_DIR:-}
if [ -z "$dir" ]; then
    case $1 in
        */bin/*) dir=$(cd "$(dirname "$1")/.." 2>/dev/null && pwd)/usbsim ;;
    esac
    [ -n "$dir" ] && [ -f "$dir/libusb-1.0.so.0" ] || dir=$top/build/linux/usbsim
fi
if [ ! -f "$dir/libusb-1.0.so.0" ]; then
    echo "usbsim-run.sh: no simulated libusb-1.0.so.0 in $dir; build the tree first" \
         "(cmake --preset linux && cmake --build --preset linux)" >&2
    exit 2
fi
LD_LIBRARY_PATH=$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
exec "$@"
