#!/bin/bash
# SPDX-License-Identifier: ISC
# The documentation against the programs: the manual pages are lint-clean
# and dated, tarvpki(1)'s synopsis gives each command the options its --help
# gives it, every option of tarvpki-device and tarvpki-migrate is in its
# page, and the bash completion completes what the program takes.
# Usage: docs_test.sh TARVPKI TARVPKI_MIGRATE TARVPKI_DEVICE MANDIR COMPLETION
# (with LD_LIBRARY_PATH naming the installed library's folder)
set -u
export LC_ALL=C
tarvpki=$1 migrate=$2 device=$3 man=$4 completion=$5
bin=$(dirname "$tarvpki")
# shellcheck source=../shell/checks.sh
source "$(dirname "$0")/../shell/checks.sh"
check() { # NAME EXPECTED GOT
    if [ "$2" = "$3" ]; then pass; else fail "$1: expected '$2', got '$3'"; fi
}

for page in "$man"/*.[138]; do
    out=$(mandoc -T lint -W warning "$page" 2>&1)
    check "mandoc -T lint $(basename "$page")" "" "$out"
done

# The options (words beginning with '-') of the usage lines of a help text.
help_options() {
    sed -n '/^ *\(Usage: \)\{0,1\}tarvpki /p' | tr ' []|' '\n\n\n\n' | grep -- '^-' | sort -u | tr '\n' ' '
}

# tarvpki(1)'s synopsis, one line per command: roff macros and fonts
# dropped, "\-" as "-".
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$man/tarvpki.1" | sed '1d;$d' |
    sed 's/\\-/-/g; s/\\f[RBI]//g; s/^\.[A-Z]* //' | tr '\n' ' ' | sed 's/ *\.br */\n/g')

commands=$("$tarvpki" --help | sed -n 's/^  \([a-z0-9]\{1,\}\) [^ :]*\( .*\)\{0,1\}$/\1/p' | sort -u)
check "tarvpki --help lists its commands" yes "$([ "$(echo "$commands" | wc -w)" -ge 10 ] && echo yes)"
for command in $commands; do
    if [ "$command" = peer ] || [ "$command" = z85 ]; then
        subcommands=$("$tarvpki" "$command" --help |
            sed -n "s/^ *\(Usage: \)\{0,1\}tarvpki $command \([a-z0-9]\{1,\}\).*/\2/p" | sort -u)
    else
        subcommands=-
    fi
    for sub in $subcommands; do
        words=$command
        [ "$sub" = - ] || words="$command $sub"
        # shellcheck disable=SC2086 # "peer seal" is two words
        from_help=$("$tarvpki" $words --help | help_options)
        line=$(printf '%s\n' "$synopsis" | grep -E "^ *tarvpki $command( |$)" |
            grep -E "^ *tarvpki $command( ([a-z0-9]+\|)*$sub([| ]|$)|$)" | head -1)
        [ "$sub" = - ] && line=$(printf '%s\n' "$synopsis" | grep -E "^ *tarvpki $command( |$)" | head -1)
        from_page=$(printf '%s\n' "$line" | tr ' []|' '\n\n\n\n' | grep -- '^-' | sort -u | tr '\n' ' ')
        check "tarvpki(1) synopsis of '$words'" "$from_help" "$from_page"
    done
done
check "tarvpki(1) names --version" "1" "$(grep -c '^\.B tarvpki \\-\\-version' "$man/tarvpki.1")"

# Every long option of the other tools' --help is in its page.
for tool in "$device:tarvpki-device.1" "$migrate:tarvpki-migrate.8"; do
    program=${tool%%:*} page=$man/${tool#*:}
    for option in $("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        roff=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
        if grep -q -- "$roff" "$page"; then pass; else fail "$(basename "$page") lacks $option"; fi
    done
done

# A completion, as bash calls it: FILE FUNCTION WORD...
complete_with() {
    PATH=$bin:$(dirname "$migrate"):$PATH bash -c '
        source "$0"
        function=$1
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "$function"
        ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' "$@"
}
complete_words() { complete_with "$completion" _tarvpki "$@"; }
completions=$(dirname "$completion")
check "completes commands" "--help --version activate deactivate migrate open peer recover reset seal status z85 " \
    "$(complete_words tarvpki "")"
check "completes a command" "status " "$(complete_words tarvpki st)"
check "completes peer's commands" "--help keygen open seal " "$(complete_words tarvpki peer "")"
check "completes an option" "--json " "$(complete_words tarvpki status --j)"
check "completes deactivate's options" "--help --hex " "$(complete_words tarvpki deactivate -)"
check "completes peer seal's options" "--help --key --to --z85 -o " "$(complete_words tarvpki peer seal -)"
check "completes a file after -o" "$man/tarvpki.1 " "$(complete_words tarvpki seal -o "$man/tarvpki.1")"
check "completes a file after --output" "$man/tarvpki.1 " "$(complete_words tarvpki seal --output "$man/tarvpki.1")"
check "completes a file after --output=" "$man/tarvpki.1 " "$(complete_words tarvpki seal --output = "$man/tarvpki.1")"
check "completes a file after --peer-keys" "$man/tarvpki.1 " \
    "$(complete_words tarvpki activate --peer-keys "$man/tarvpki.1")"
# File names complete as file names: escaped, with a '/' after a folder.
for tool in tarvpki tarvpki-device; do
    registered=$(bash -c 'source "$0"; complete -p "$1"' "$completions/$tool" "$tool")
    check "$tool completes file names as such" yes "$([[ $registered == *"-o filenames"* ]] && echo yes)"
done

check "completes tarvpki-migrate's options" "--check --help --version " \
    "$(complete_with "$completions/tarvpki-migrate" _tarvpki_migrate tarvpki-migrate "")"
check "tarvpki-migrate takes one option at most" "" \
    "$(complete_with "$completions/tarvpki-migrate" _tarvpki_migrate tarvpki-migrate --check "")"
complete_device() { complete_with "$completions/tarvpki-device" _tarvpki_device "$device" "$@"; }
check "completes tarvpki-device's options" "--serial " "$(complete_device --seri)"
check "completes a folder after --state" "$man " "$(complete_device --state "$man")"
check "completes a folder after --state=" "$man " "$(complete_device --state = "$man")"
check "completes a file after --cpuinfo" "$man/tarvpki.1 " "$(complete_device --no-serial --cpuinfo "$man/tarvpki.1")"
check "completes the command to run" "tarvpki-migrate " "$(complete_device --serial X -- tarvpki-mig)"
check "completes nothing for a serial number" "" "$(complete_device --serial "")"

summary docs
