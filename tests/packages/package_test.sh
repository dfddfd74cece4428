#!/bin/sh
# The packages as a user gets them: makes the .deb in the Linux build and the
# zip in the Windows build, compares their files with contents/*.list, checks
# the .deb's fields, compressed docs and hardened binaries and runs lintian
# on it, checks the Windows executables' hardening and version resource,
# runs the programs from the unpacked packages (the Linux terminal without a
# converter, the Windows one under Wine without ftd2xx.dll), checks that the
# hardware notice reads the same everywhere, and installs the Linux build
# into a prefix of its own as an unprivileged user.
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

dpkg-deb -f "$deb" Depends Recommends Suggests Section Homepage Maintainer
field() { dpkg-deb -f "$deb" "$1"; }
case "$(field Depends)" in
*libftdi1-2*) echo "ok: Depends names libftdi1-2" ;;
*) fail "Depends does not name libftdi1-2: $(field Depends)" ;;
esac
# The PostgreSQL ledger's library is a hard dependency (cmake/Packaging.cmake
# says why) where the build has the ledger on PostgreSQL.
if grep -q '^FLASH4180_POSTGRESQL:BOOL=ON' "$linux/CMakeCache.txt"; then
    case "$(field Depends)" in
    *libpq5*) echo "ok: Depends names libpq5" ;;
    *) fail "Depends does not name libpq5: $(field Depends)" ;;
    esac
fi
# The clipboard tools would pull a desktop onto a headless bench.
[ -z "$(field Recommends)" ] || fail "Recommends: $(field Recommends)"
[ "$(field Suggests)" = "xclip | wl-clipboard | xsel" ] || fail "Suggests: $(field Suggests)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
homepage=$(sed -n 's/^TERM4180_HOMEPAGE:STRING=//p' "$linux/CMakeCache.txt")
[ -n "$homepage" ] && [ "$(field Homepage)" = "$homepage" ] ||
    fail "Homepage: \"$(field Homepage)\", configured \"$homepage\""
contact=$(sed -n 's/^TERM4180_PACKAGE_CONTACT:STRING=//p' "$linux/CMakeCache.txt")
[ "$(field Maintainer)" = "$contact" ] ||
    fail "Maintainer: \"$(field Maintainer)\", configured \"$contact\""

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
# The doctor without a converter still reports the libraries it runs on.
rc=0
"$root/usr/bin/4180flash" doctor --report "$scratch/doctor.json" >"$scratch/doctor.out" 2>&1 \
    </dev/null || rc=$?
if [ $rc -eq 3 ] && python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
names = [l["name"] for l in r["driver_libraries"]]
assert names == ["libftdi1", "libusb"], names
assert all(l["version"] for l in r["driver_libraries"]), r["driver_libraries"]
assert r["converters"] == [] and r["units"] == [], r' "$scratch/doctor.json"; then
    echo "ok: 4180flash doctor without a converter names libftdi1 and libusb, exit 3"
else
    fail "4180flash doctor without a converter (exit $rc):"
    cat "$scratch/doctor.out" "$scratch/doctor.json"
fi
rc=0
"$root/usr/bin/4180sim" --version >"$scratch/version.out" 2>&1 || rc=$?
expect "4180sim --version" 0 "4180sim $version" $rc "$scratch/version.out"
gzip -dc "$root/usr/share/doc/4180term/changelog.gz" | head -n 1 | grep -q "^4180term ($version) " ||
    fail "the Debian changelog does not start with version $version"

# Documentation compressed as Debian policy says: everything but the
# copyright file gzipped, each the whole of its source.
doc=$root/usr/share/doc/4180term
for f in README.md CHANGELOG.md; do
    if gzip -dc "$doc/$f.gz" 2>/dev/null | cmp -s - "$top/$f"; then
        echo "ok: $f.gz is $f"
    else
        fail "$doc/$f.gz is not a gzip of $f"
    fi
done
for f in "$doc"/*; do
    case $f in
    *.gz | */copyright) ;;
    *) fail "$f is not compressed" ;;
    esac
done

# The completions are bash scripts that register their functions.
for p in 4180term 4180flash; do
    f=$root/usr/share/bash-completion/completions/$p
    if bash -c ". \"\$1\" && complete -p $p" _ "$f" >/dev/null 2>&1; then
        echo "ok: the bash completion registers $p"
    else
        fail "$f does not register a completion for $p"
    fi
done

# Hardening in every program: stack protector and fortified libc calls
# (their symbols), relocations read-only and bound at start, PIE.
for b in "$root"/usr/bin/*; do
    syms=$(readelf --dyn-syms --wide "$b")
    dyn=$(readelf --dynamic --wide "$b")
    missing=""
    echo "$syms" | grep -q ' __stack_chk_fail' || missing="$missing __stack_chk_fail"
    echo "$syms" | grep -Eq ' __[a-z_]+_chk(@|$)' || missing="$missing a _chk function"
    echo "$dyn" | grep -q 'BIND_NOW' || missing="$missing BIND_NOW"
    echo "$dyn" | grep -q 'PIE' || missing="$missing PIE"
    readelf --program-headers --wide "$b" | grep -q GNU_RELRO || missing="$missing RELRO"
    if [ -z "$missing" ]; then
        echo "ok: $(basename "$b") is hardened"
    else
        fail "$(basename "$b") lacks:$missing"
    fi
done

echo "== lintian"
# Error tags fail (lintian then ends with a non-zero code, as it does when it
# cannot check at all); warnings and notes are shown for the record.
rc=0
lintian --display-info --display-experimental --pedantic "$deb" >"$scratch/lintian.out" 2>&1 || rc=$?
cat "$scratch/lintian.out"
if grep -q '^E: ' "$scratch/lintian.out"; then
    fail "lintian reports errors"
elif grep -q ' hardening-' "$scratch/lintian.out"; then
    fail "lintian reports missing hardening"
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
# 4180flash's standard output is data: the notice goes to standard error.
rc=0
(cd "$folder" && WINEDEBUG=-all "$top/cmake/wine-run.sh" "$windows/wine-prefix" ./4180flash.exe list) \
    >"$scratch/wine-flash.out" 2>"$scratch/wine-flash.err" </dev/null || rc=$?
tr -d '\r' <"$scratch/wine-flash.err" >"$scratch/wine-flash.txt"
expect "4180flash.exe without ftd2xx.dll" 3 \
    "*** Can't load the FTDI driver library ftd2xx.dll (error 126): is the FTDI D2XX driver installed? ***" \
    $rc "$scratch/wine-flash.txt"
# The doctor reports the missing library in its report.
rc=0
(cd "$folder" && WINEDEBUG=-all "$top/cmake/wine-run.sh" "$windows/wine-prefix" ./4180flash.exe \
    doctor --report "Z:$scratch/wine-doctor.json") >"$scratch/wine-doctor.out" 2>&1 </dev/null || rc=$?
if [ $rc -eq 3 ] && tr -d '\r' <"$scratch/wine-doctor.json" | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["driver_libraries"] == [{"name": "ftd2xx.dll", "version": "", "detail": "not loaded (error 126)"}], r
assert r["list_error"] == "cannot list the converters (driver status 2)", r' ; then
    echo "ok: 4180flash.exe doctor without ftd2xx.dll says so in its report, exit 3"
else
    fail "4180flash.exe doctor without ftd2xx.dll (exit $rc):"
    cat "$scratch/wine-doctor.out" "$scratch/wine-doctor.json"
fi
if tr -d '\r' <"$scratch/wine-flash.out" | grep -vqx "INDEX	DESCRIPTION	SERIAL	TYPE	STATE"; then
    fail "4180flash.exe list puts more than its header on standard output:"
    cat "$scratch/wine-flash.out"
else
    echo "ok: 4180flash.exe list puts only data on standard output"
fi

for p in 4180term 4180flash; do
    exe=$folder/$p.exe
    # Address-space randomisation (high-entropy), no executable data, and
    # the stack protector from libssp linked in.
    flags=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/^DllCharacteristics/,/^Size/p')
    missing=""
    for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
        echo "$flags" | grep -qw $flag || missing="$missing $flag"
    done
    grep -q "stack smashing detected" "$exe" || missing="$missing stack-protector"
    # The version resource (UTF-16 texts): file and product version, description.
    resource=$(strings -el "$exe")
    for key in FileVersion ProductVersion; do
        echo "$resource" | grep -A1 -x $key | tail -n 1 | grep -qx "$version" ||
            missing="$missing $key=$version"
    done
    echo "$resource" | grep -A1 -x FileDescription | tail -n 1 | grep -q "Terix 4180/4190" ||
        missing="$missing FileDescription"
    if [ -z "$missing" ]; then
        echo "ok: $p.exe is hardened and carries its version resource"
    else
        fail "$p.exe lacks:$missing"
    fi
    # The text manuals leave out what only Linux has.
    if grep -qiE 'udev|sudo' "$folder/$p.txt"; then
        fail "$p.txt holds Linux-only text:"
        grep -niE 'udev|sudo' "$folder/$p.txt"
    fi
done

# Every text file of the zip has Windows line ends on every line, and the
# notices of what the programs build in are there and whole.
for f in "$folder"/*.txt "$folder"/LICENSE/*.txt; do
    if [ ! -s "$f" ]; then
        fail "$f is empty"
    elif grep -qv "$(printf '\r')\$" "$f"; then
        fail "$(basename "$f") has lines without CR LF"
    fi
done
licence_holds() {
    if grep -q "$2" "$folder/LICENSE/$1"; then
        echo "ok: LICENSE/$1 holds \"$2\""
    else
        fail "LICENSE/$1 does not hold \"$2\""
    fi
}
licence_holds mingw-w64.txt "winpthreads"
licence_holds gcc-runtime.txt "GCC RUNTIME LIBRARY EXCEPTION"
licence_holds gcc-runtime.txt "libssp"
licence_holds GPL-3.txt "GNU GENERAL PUBLIC LICENSE"
licence_holds sqlite.txt "The author disclaims copyright"
# The programs do link what the notices name: the stack protector's
# message (libssp) and SQLite's own text in 4180flash.exe.
grep -q "SQLite format 3" "$folder/4180flash.exe" ||
    fail "4180flash.exe holds no SQLite: LICENSE/sqlite.txt names what is not built in"

echo "== the notice about hardware"
# The same fact wherever a user reads first: the README's top, the .deb's
# description, README-Windows.txt.
notice=$(tr '\n' ' ' <"$top/packaging/hardware-check.txt" | sed 's/ *$//')
flat() { tr -d '\r' | sed 's/^ \.\{0,1\}//' | tr '\n' ' ' | tr -s ' '; }
for where in README.md description README-Windows.txt; do
    case $where in
    README.md) text=$(head -n 30 "$top/README.md" | flat) ;;
    description) text=$(field Description | flat) ;;
    README-Windows.txt) text=$(flat <"$folder/README-Windows.txt") ;;
    esac
    case $text in
    *"$notice"*) echo "ok: $where holds the notice about hardware" ;;
    *) fail "$where does not hold \"$notice\"" ;;
    esac
done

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
