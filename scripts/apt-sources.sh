# deb_source_uri SUITE: where this system's apt fetches SUITE's packages.
# Sourced by install-deps.sh; apt's own configuration (APT_CONFIG,
# Dir::Etc) says which files hold the sources.
# It prints the URI of the first deb line that carries the suite: one-line
# entries (sources.list, *.list) and deb822 stanzas (*.sources) alike;
# deb-src lines and disabled stanzas are passed over.
deb_source_uri() {
    apt_list=/etc/apt/sources.list
    apt_parts=/etc/apt/sources.list.d/
    eval "$(apt-config shell apt_list Dir::Etc::sourcelist/f apt_parts Dir::Etc::sourceparts/d)"
    for f in "$apt_list" "$apt_parts"*.list "$apt_parts"*.sources; do
        [ -f "$f" ] || continue
        case "$f" in
        *.sources) deb822_uris "$1" <"$f" ;;
        *) one_line_uris "$1" <"$f" ;;
        esac
    done | sed -n '1s,/*$,,p'
}
one_line_uris() {
    # deb [options] URI SUITE COMPONENT...
    sed 's/#.*//; s/\[[^]]*\]//' | awk -v suite="$1" \
        '$1 == "deb" && $3 == suite { print $2 }'
}
deb822_uris() {
    awk -v suite="$1" '
        function flush() {
            if (deb && enabled && has_suite) print uris
            deb = 0; enabled = 1; has_suite = 0; uris = ""
        }
        BEGIN { enabled = 1 }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
            key = tolower($1)
            if (key == "types:") for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1
            if (key == "uris:") uris = $2
            if (key == "suites:") for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1
            if (key == "enabled:" && tolower($2) == "no") enabled = 0
        }
        END { flush() }'
}

