#!/bin/sh
# install-deps.sh takes the mirror of its deb-src lines from the system's
# apt sources: a local mirror in a one-line list, a proxy in a deb822
# stanza, deb-src lines and disabled stanzas passed over.
# apt_sources_test.sh SCRIPTS_DIR
set -eu
. "$1/apt-sources.sh"
etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT
mkdir -p "$etc/sources.list.d" "$etc/apt.conf.d"
cat >"$etc/apt.conf" <<CONF
Dir::Etc "$etc";
Dir::Etc::sourcelist "sources.list";
Dir::Etc::sourceparts "sources.list.d";
CONF
export APT_CONFIG="$etc/apt.conf"
fails=0
expect() {
    got=$(deb_source_uri "$1")
    if [ "$got" != "$2" ]; then
        echo "FAIL: suite $1: got '$got', expected '$2'"
        fails=$((fails + 1))
    fi
}

cat >"$etc/sources.list" <<'LIST'
# deb http://commented.example/debian bookworm main
deb-src http://src-only.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.lan/debian/ bookworm main
LIST
cat >"$etc/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://disabled.example/debian-security
Suites: bookworm-security
Enabled: no

Types: deb-src deb
URIs: http://proxy.lan:3142/debian-security
Suites: bookworm-security
Components: main
SRC
expect bookworm http://mirror.lan/debian
expect bookworm-security http://proxy.lan:3142/debian-security
expect bookworm-backports ""

# Only deb822 stanzas, as a fresh Debian 12 has them.
: >"$etc/sources.list"
cat >"$etc/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://deb.example.org/debian
Suites: bookworm bookworm-updates
Components: main
SRC
expect bookworm http://deb.example.org/debian
expect bookworm-updates http://deb.example.org/debian
[ "$fails" -eq 0 ] && echo "apt sources: all cases pass"
exit "$fails"
