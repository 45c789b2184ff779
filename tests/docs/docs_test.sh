#!/bin/bash
# SPDX-License-Identifier: ISC
# The documentation against the programs: the manual pages are lint-clean,
# tarvpki(1)'s and tarvpki-migrate(8)'s synopses are those their --help makes
# from the command table, a --help holds no prose beyond one sentence, every
# option of tarvpki-device and tarvpki-migrate is in its page, and the bash
# completion completes what the program takes.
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

# A manual page's synopsis as mandoc sets it, one form a line, bold and
# underlining dropped.
synopsis_of() {
    mandoc -T ascii -O width=300 "$1" | sed 's/.\x08//g' | sed -n '/^SYNOPSIS/,/^[A-Z]/p' | sed '1d;$d' |
        sed 's/^ *//; /^$/d'
}
# The forms of a --help: its "Usage:" line and the lines under it.
usage_forms() {
    sed -n '/^Usage: /,/^[^ U]/p' | sed '$d' | sed 's/^Usage: //; s/^ *//; /^$/d'
}
# The commands of tarvpki --help: "  status       what ..." under "Commands:".
commands=$("$tarvpki" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z0-9]\{1,\}\( [a-z0-9]\{1,\}\)\{0,1\}\)  .*/\1/p')
check "tarvpki --help lists its commands" yes "$([ "$(echo "$commands" | wc -l)" -ge 10 ] && echo yes)"

# tarvpki(1)'s synopsis is the program's forms, then each command's, in the
# help's order: the command table and the page say the same.
from_help=$(
    "$tarvpki" --help | usage_forms
    while read -r words; do
        # shellcheck disable=SC2086 # "peer seal" is two words
        "$tarvpki" $words --help | usage_forms
    done <<<"$commands"
)
check "tarvpki(1) synopsis is the command table's" "$from_help" "$(synopsis_of "$man/tarvpki.1")"
check "tarvpki-migrate(8) synopsis is its --help's" "$("$migrate" --help | usage_forms)" \
    "$(synopsis_of "$man/tarvpki-migrate.8")"

# Each command's --help is its synopsis, one sentence and one line per
# option: the prose is the page's.
while read -r words; do
    # shellcheck disable=SC2086
    prose=$("$tarvpki" $words --help | sed '/^Usage: /,/^[^ U]/{/^Usage: /d; /^ /d}' |
        grep -v -e '^$' -e '^Options:$' -e '^  -' -e '^See tarvpki(1)\.$')
    check "tarvpki $words --help holds one sentence of prose" 1 "$(printf '%s\n' "$prose" | grep -c .)"
    # shellcheck disable=SC2086
    check "tarvpki $words --help fits 80 columns" "" "$("$tarvpki" $words --help | awk 'length > 80')"
done <<<"$commands"
check "tarvpki peer --help names peer's commands" "peer keygen peer seal peer open" \
    "$("$tarvpki" peer --help | sed -n 's/^  \(peer [a-z]*\)  .*/\1/p' | tr '\n' ' ' | sed 's/ $//')"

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
check "completes commands" "--help --version activate deactivate help migrate open peer recover reset seal status z85 " \
    "$(complete_words tarvpki "")"
check "completes help" "help " "$(complete_words tarvpki he)"
check "completes a command" "status " "$(complete_words tarvpki st)"
check "completes peer's commands" "--help keygen open seal " "$(complete_words tarvpki peer "")"
check "completes an option" "--json " "$(complete_words tarvpki status --j)"
check "completes deactivate's options" "--help --hex -h " "$(complete_words tarvpki deactivate -)"
check "completes peer seal's options" "--help --key --output --to --z85 -h -o " "$(complete_words tarvpki peer seal -)"
check "completes --output" "--output " "$(complete_words tarvpki seal --ou)"
check "completes nothing for a device's key" "" "$(complete_words tarvpki peer seal --to "")"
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
