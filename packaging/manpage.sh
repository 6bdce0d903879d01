#!/bin/sh
# Writes a program's manual page from the program's own help in one
# language, so that the page says exactly what the program says: its
# usage and options, and for a program with commands each command's own
# help, down to the commands of a command. The prose no help holds
# (description, exit statuses, files, related pages) comes from
# packaging/man/<program>.<lang>.
#
#   manpage.sh <program> <section> <lang> <date> <out> [<catalogs> <version>]
#
# <lang> is a catalog language (en, es); <date> the page's date as shown.
# The window and the tray print no help of their own (the window takes any
# argument it does not know silently): with <catalogs>, the catalog folder,
# their page is made from the catalog's texts for them in the same form.
set -eu
prog=$1
section=$2
lang=$3
date=$4
out=$5
catalogs=${6:-}
name=$(basename "$prog")

# The section headings of a manual page are the manual's conventions, not
# texts of the programs.
case "$lang" in
es) h_name=NOMBRE h_synopsis=SINOPSIS h_description=DESCRIPCIÓN ;;
*) h_name=NAME h_synopsis=SYNOPSIS h_description=DESCRIPTION ;;
esac

run() { env -u LC_ALL -u LC_MESSAGES -u LANG VORLANDMERE_ANV_LANG="$lang" "$prog" "$@" </dev/null; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "$catalogs" ]; then
    version="VorlandMere Antivirus $7"
    # A catalog text in the page's language, the Spanish one where it has none.
    text() {
        v=$(sed -n "s/^$1 *= *//p" "$catalogs/$lang.txt" | tail -1)
        [ -n "$v" ] || v=$(sed -n "s/^$1 *= *//p" "$catalogs/es.txt" | tail -1)
        printf '%s' "$v"
    }
    short=${name#vorlandmere-}
    {
        text "man.$short.about"
        printf '\n\n'
        case "$short" in
        anv)
            printf '%s %s [--sin-daemon] [--pagina <PAGE>]\n\n' "$(text cli.help.usage)" "$name"
            printf '%s:\n' "$(text cli.help.options)"
            printf '      --sin-daemon     %s\n' "$(text man.anv.sin_daemon)"
            printf '      --pagina <PAGE>  %s\n' "$(text man.anv.pagina)"
            ;;
        *) printf '%s %s\n' "$(text cli.help.usage)" "$name" ;;
        esac
    } >"$tmp/help"
else
    version=$(run --version)
    run --help >"$tmp/help"
fi

# Commands are listed first, under a heading of their own; their entries
# start with a name (options with "-", arguments with "<" or "[").
# A command with commands of its own lists them the same way; each gets its
# section after its command's, at any depth.
list_commands() {
    awk '
        /^[^ ].*:$/ { n++; next }
        /^  [^ <[-]/ && n == 1 { print $1 }
    ' "$1"
}
# walk <help file> [<command>...]: the help of each command listed there,
# depth first (the list is expanded before the walk goes deeper, so the
# shared variables may change below).
pages=""
walk() {
    help=$1
    shift
    for sub in $(list_commands "$help"); do
        f="$tmp/cmd-$(printf '%s+' "$@" "$sub" | sed 's/+$//')"
        run "$@" "$sub" --help >"$f" 2>/dev/null || { rm -f "$f"; continue; }
        pages="$pages $f"
        walk "$f" "$@" "$sub"
    done
}
[ -n "$catalogs" ] || walk "$tmp/help"

# The page's own prose, which no help text holds: the description (before
# the options) and the exit statuses, files and related pages (after the
# commands), in roff, from packaging/man/<program>.<lang>, the two parts
# split at a line "@@".
prose="$(cd "$(dirname "$0")" && pwd)/man/$name.$lang"
[ -f "$prose" ] || { echo "manpage: no $prose" >&2; exit 1; }
sed '/^@@$/,$d' "$prose" >"$tmp/description"
sed '1,/^@@$/d' "$prose" >"$tmp/tail"

{
    printf '.TH %s %s "%s" "%s"\n' "$(echo "$name" | tr 'a-z' 'A-Z')" "$section" "$date" "$version"
    awk -v cmds="$(awk '/^[^ ].*:$/ { sub(/:$/, ""); print; exit }' "$tmp/help")" -v name="$name" -v h_name="$h_name" -v h_synopsis="$h_synopsis" -v h_description="$h_description" -v description="$tmp/description" '
        function esc(s) {
            gsub(/\\/, "\\e", s)
            gsub(/-/, "\\-", s)
            if (s ~ /^[.'"'"']/) s = "\\&" s
            return s
        }
        # One help text: about, usage, then headings with their entries.
        # level 0 is the program, 1 a command.
        function page(file, level, cmd,    line, state, about, usage, term, desc, i, rest, headings, skipping) {
            state = "about"; about = ""; headings = 0; skipping = 0
            while ((getline line < file) > 0) {
                if (state == "about") {
                    if (line == "") { state = "usage"; continue }
                    about = about (about == "" ? "" : " ") line
                    continue
                }
                if (state == "usage") {
                    if (line == "") continue
                    i = index(line, " ")
                    usage = substr(line, i + 1)
                    state = "body"
                    if (level == 0) {
                        print ".SH " h_name
                        print esc(name) " \\- " esc(about)
                        print ".SH " h_synopsis
                        print ".B " esc(usage)
                        print ".SH " h_description
                        while ((getline rest < description) > 0) print rest
                        close(description)
                    } else {
                        print ".SS " esc(cmd)
                        print esc(about)
                        print ".PP"
                        print ".B " esc(usage)
                    }
                    continue
                }
                if (line == "") continue
                if (line ~ /^[^ ].*:$/) {
                    sub(/:$/, "", line)
                    headings++
                    # The program list of commands: the section of each
                    # command below says the same and more.
                    skipping = level == 0 && headings == 1 && ARGC > 2
                    if (skipping) continue
                    if (level == 0) print ".SH " toupper(line)
                    else print ".PP\n.I " esc(line)
                    continue
                }
                if (skipping) continue
                if (line ~ /^  +[^ ]/) {
                    sub(/^ +/, "", line)
                    if (match(line, /  +/)) {
                        term = substr(line, 1, RSTART - 1)
                        desc = substr(line, RSTART + RLENGTH)
                    } else {
                        term = line; desc = ""
                    }
                    print ".TP"
                    print ".B " esc(term)
                    if (desc != "") print esc(desc)
                    continue
                }
                print esc(line)
            }
            close(file)
        }
        BEGIN {
            page(ARGV[1], 0, "")
            for (i = 2; i < ARGC; i++) {
                cmd = ARGV[i]; sub(/.*\/cmd-/, "", cmd); gsub(/\+/, " ", cmd)
                if (i == 2) print ".SH " toupper(cmds)
                page(ARGV[i], 1, cmd)
            }
        }
    ' "$tmp/help" $pages
    cat "$tmp/tail"
} >"$out"
