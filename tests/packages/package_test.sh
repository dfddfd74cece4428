#!/bin/sh
# The packages as a user gets them: makes the .deb in the Linux build and the
# zip in the Windows build, compares their files with contents/*.list, runs
# lintian on the .deb, runs the programs from the unpacked packages (the
# Linux terminal without a converter, the Windows one under Wine without
# ftd2xx.dll), and installs the Linux build into a prefix of its own as an
# unprivileged user.
# Usage: package_test.sh LINUX_BUILD WINDOWS_BUILD
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")
scratch=$linux/package-test
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# same_files WHAT LIST ACTUAL: the sorted file list ACTUAL is that of LIST.
same_files() {
    grep -v '^#' "$2" | sort >"$scratch/expected"
    sort "$3" >"$scratch/actual"
    if diff -u "$scratch/expected" "$scratch/actual" >"$scratch/diff"; then
        echo "ok: $1 holds the files of $(basename "$2")"
    else
        fail "$1 does not hold the files of $(basename "$2") (- missing, + extra):"
        tail -n +3 "$scratch/diff"
    fi
}

# expect WHAT CODE TEXT EXIT OUTPUT: a run ended with CODE and printed TEXT.
expect() {
    if [ "$4" -eq "$2" ] && grep -qxF -- "$3" "$5"; then
        echo "ok: $1: exit $4, \"$3\""
    else
        fail "$1: exit $4 (wanted $2), \"$3\" wanted in:"
        cat "$5"
    fi
}

echo "== the Debian package"
(cd "$linux" && cpack -G DEB -B "$scratch/deb") >"$scratch/cpack-deb.log" 2>&1 ||
    { cat "$scratch/cpack-deb.log"; exit 1; }
deb=$scratch/deb/4180term_${version}_amd64.deb
[ -f "$deb" ] || { fail "no $(basename "$deb")"; ls "$scratch/deb"; exit 1; }
dpkg-deb -c "$deb"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub("^\\./", "", $6); print $6 }' >"$scratch/deb.files"
same_files "$(basename "$deb")" "$here/contents/deb.list" "$scratch/deb.files"

dpkg-deb -f "$deb" Depends Recommends Section
field() { dpkg-deb -f "$deb" "$1"; }
case "$(field Depends)" in
*libftdi1-2*) echo "ok: Depends names libftdi1-2" ;;
*) fail "Depends does not name libftdi1-2: $(field Depends)" ;;
esac
[ "$(field Recommends)" = "xclip | wl-clipboard | xsel" ] || fail "Recommends: $(field Recommends)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"

root=$scratch/deb-root
dpkg-deb -x "$deb" "$root"
term=$root/usr/bin/4180term
rc=0
"$term" -h >"$scratch/help.out" 2>&1 </dev/null || rc=$?
expect "4180term -h" 1 "usage:  $term <options>" $rc "$scratch/help.out"
rc=0
"$term" >"$scratch/no-converter.out" 2>&1 </dev/null || rc=$?
expect "4180term without a converter" 3 "***** Can't open 4180/4190 synth. *****" $rc \
    "$scratch/no-converter.out"
rc=0
"$root/usr/bin/4180flash" list >"$scratch/flash-list.out" 2>&1 </dev/null || rc=$?
expect "4180flash without a converter" 3 "4180flash: no usable converter" $rc "$scratch/flash-list.out"
rc=0
"$root/usr/bin/4180sim" --version >"$scratch/version.out" 2>&1 || rc=$?
expect "4180sim --version" 0 "4180sim $version" $rc "$scratch/version.out"
gzip -dc "$root/usr/share/doc/4180term/changelog.gz" | head -n 1 | grep -q "^4180term ($version) " ||
    fail "the Debian changelog does not start with version $version"

echo "== lintian"
# Error tags fail (lintian then ends with a non-zero code, as it does when it
# cannot check at all); warnings and notes are shown for the record.
rc=0
lintian --display-info --display-experimental --pedantic "$deb" >"$scratch/lintian.out" 2>&1 || rc=$?
cat "$scratch/lintian.out"
if grep -q '^E: ' "$scratch/lintian.out"; then
    fail "lintian reports errors"
elif [ $rc -ne 0 ]; then
    fail "lintian could not check the package ($rc)"
else
    echo "ok: lintian reports no error"
fi

echo "== the Windows zip"
(cd "$windows" && cpack -G ZIP -B "$scratch/zip") >"$scratch/cpack-zip.log" 2>&1 ||
    { cat "$scratch/cpack-zip.log"; exit 1; }
zip=$scratch/zip/4180term-${version}-win64.zip
[ -f "$zip" ] || { fail "no $(basename "$zip")"; ls "$scratch/zip"; exit 1; }
unzip -l "$zip"
unzip -Z1 "$zip" | grep -v '/$' | sed "s|^4180term-${version}-win64/||" >"$scratch/zip.files"
same_files "$(basename "$zip")" "$here/contents/zip.list" "$scratch/zip.files"

unzip -q "$zip" -d "$scratch/zip-root"
folder=$scratch/zip-root/4180term-${version}-win64
rc=0
(cd "$folder" && "$top/cmake/wine-run.sh" "$windows/wine-prefix" ./4180term.exe) \
    >"$scratch/wine.out" 2>&1 </dev/null || rc=$?
tr -d '\r' <"$scratch/wine.out" >"$scratch/wine.txt"
expect "4180term.exe without ftd2xx.dll" 3 \
    "*** Can't load the FTDI driver library ftd2xx.dll (error 126): is the FTDI D2XX driver installed? ***" \
    $rc "$scratch/wine.txt"
[ "$(grep -c ftd2xx "$scratch/wine.txt")" -eq 1 ] || fail "more than one line about ftd2xx.dll"
rc=0
(cd "$folder" && "$top/cmake/wine-run.sh" "$windows/wine-prefix" ./4180flash.exe list) \
    >"$scratch/wine-flash.out" 2>&1 </dev/null || rc=$?
tr -d '\r' <"$scratch/wine-flash.out" >"$scratch/wine-flash.txt"
expect "4180flash.exe without ftd2xx.dll" 3 \
    "*** Can't load the FTDI driver library ftd2xx.dll (error 126): is the FTDI D2XX driver installed? ***" \
    $rc "$scratch/wine-flash.txt"

echo "== cmake --install into a user's own prefix"
# As an unprivileged user, so that a step that wants /etc fails here as it
# would for a user; cmake --install writes its manifest into the build tree.
prefix=$scratch/user/.local
mkdir -p "$scratch/user"
manifest=$linux/install_manifest.txt
as_user=""
if [ "$(id -u)" -eq 0 ]; then
    as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=$scratch/user"
    if ! $as_user test -r "$linux/cmake_install.cmake"; then
        echo "SKIP: the user nobody cannot read $linux, so the install cannot run as a user"
        as_user=skip
    else
        chown nobody "$scratch/user"
        touch "$manifest"
        chown nobody "$manifest"
    fi
fi
if [ "$as_user" != skip ]; then
    rc=0
    $as_user cmake --install "$linux" --prefix "$prefix" >"$scratch/install.out" 2>&1 || rc=$?
    [ "$(id -u)" -ne 0 ] || chown root "$manifest"
    cat "$scratch/install.out"
    if [ $rc -eq 0 ]; then
        (cd "$prefix" && find . -type f | sed 's|^\./||') >"$scratch/prefix.files"
        same_files "$prefix" "$here/contents/user-prefix.list" "$scratch/prefix.files"
        grep -q "sudo cp $prefix/lib/udev/rules.d/" "$scratch/install.out" ||
            fail "the install does not say where the udev rule must go"
    else
        fail "cmake --install into $prefix ended with $rc"
    fi
fi

if [ $failures -ne 0 ]; then
    echo "===== package test: $failures failure(s)"
    exit 1
fi
echo "===== package test passed"
