#!/bin/bash
# SPDX-License-Identifier: ISC
# Runs tarvpki-device in a few configurations and checks what the command
# inside sees, what the tool leaves behind, its capability-word preload, and
# the preloads it is given (the tests' fault preload, FAULT_PRELOAD).
# Usage: device_test.sh TARVPKI_DEVICE FAULT_PRELOAD [EMULATOR...] DEVICE_PROBE
# (a cross build starts its device_probe through the emulator)
set -u
device=$1
fault=$2
probe=("${@:3}")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvpki-device-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The tool's own temporary folders go here, so that leftovers show.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"

# shellcheck source=../shell/checks.sh
source "$(dirname "$0")/../shell/checks.sh"

# same NAME FILE EXPECTED-TEXT: FILE holds exactly EXPECTED-TEXT.
same() {
    if [ -r "$2" ] && cmp -s "$2" <(printf '%s' "$3"); then
        pass
    else
        fail "$1: expected $(printf '%q' "$3"), got $(printf '%q' "$(cat "$2" 2>/dev/null)")"
    fi
}

# same_as NAME FILE REFERENCE: FILE holds exactly what REFERENCE holds.
same_as() {
    if [ -r "$2" ] && cmp -s "$2" "$3"; then pass; else fail "$1: $2 differs from $3"; fi
}

# status NAME EXPECTED COMMAND...: COMMAND exits with EXPECTED.
status() {
    local name=$1 expected=$2
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" = "$expected" ]; then pass; else fail "$name: exit $got, not $expected ($(cat "$work/err"))"; fi
}

host_had_system_info=$([ -e /.system_info ] && echo yes || echo no)
host_had_tarvsdk=$([ -e /.tarvsdk ] && echo yes || echo no)

# Copies what the device shows into the folder given as $0, marking missing
# files with a .missing file.
show='
mkdir -p "$0"
for f in /.tarvsdk/serial_number /proc/sys/kernel/tarv_internal_netif_num \
         /proc/sys/kernel/tarv_mac_address1 /proc/sys/kernel/tarv_mac_address2 \
         /proc/sys/kernel/tarv_mac_address3 /proc/sys/kernel/tarv_mac_address4 /proc/cpuinfo; do
    if [ -e "$f" ]; then cat "$f" >"$0/$(basename "$f")"; else echo missing >"$0/$(basename "$f").missing"; fi
done
ls /proc/sys/kernel >"$0/kernel-listing"
if [ -d /.system_info ]; then ls -A /.system_info >"$0/system_info"; else echo missing >"$0/system_info.missing"; fi
id -u >"$0/uid"
'

# --help tells what the tool is for and names every option.
"$device" --help >"$work/help"
for word in "firmware engineer" --state --no-system-info --serial --no-serial --netif-num \
    --no-netif-num --mac --no-mac --cpuinfo --hwcap --hwcap-absent --syslog --preload --env \
    --help --print-cpuinfo; do
    if grep -q -e "$word" "$work/help"; then pass; else fail "--help does not mention $word"; fi
done
# ... and fits a terminal of 80 columns.
wide=$(awk 'length > 80 { printf "line %d (%d columns); ", NR, length }' "$work/help")
if [ -z "$wide" ]; then pass; else fail "--help is wider than 80 columns: $wide"; fi

# Defaults.
seen=$work/defaults
status "default device runs" 0 "$device" -- sh -c "$show" "$seen"
same "default serial number" "$seen/serial_number" "TV0042-0001-A"
same "default interface count" "$seen/tarv_internal_netif_num" $'2\n'
for n in 1 2 3 4; do
    same "default MAC $n" "$seen/tarv_mac_address$n" "02a0c910000$n"$'\n'
done
same "only the tarv files in /proc/sys/kernel" "$seen/kernel-listing" \
    $'tarv_internal_netif_num\ntarv_mac_address1\ntarv_mac_address2\ntarv_mac_address3\ntarv_mac_address4\n'
"$device" --print-cpuinfo >"$work/builtin"
same_as "default cpuinfo is the built-in text" "$seen/cpuinfo" "$work/builtin"
same "built-in cpuinfo has two processors" <(grep -c '^processor' "$work/builtin") $'2\n'
same "fresh empty Vault folder" "$seen/system_info" ""
same "root inside" "$seen/uid" $'0\n'

# Given texts, exactly; one MAC file missing.
printf 'processor\t: 0\nCPU part\t: 0xc09\n' >"$work/cpuinfo"
seen=$work/given
status "device with given identifiers runs" 0 "$device" --serial 'SN 7' --netif-num 7 \
    --mac 1=$'0A:0B\n' --mac 3= --no-mac 4 --cpuinfo "$work/cpuinfo" -- sh -c "$show" "$seen"
same "given serial number" "$seen/serial_number" "SN 7"
same "given interface count" "$seen/tarv_internal_netif_num" "7"
same "given MAC 1" "$seen/tarv_mac_address1" $'0A:0B\n'
same "untouched MAC 2" "$seen/tarv_mac_address2" $'02a0c9100002\n'
same "empty MAC 3" "$seen/tarv_mac_address3" ""
same "missing MAC 4" "$seen/tarv_mac_address4.missing" $'missing\n'
same_as "given cpuinfo" "$seen/cpuinfo" "$work/cpuinfo"

# Missing sources.
seen=$work/missing
status "device without sources runs" 0 "$device" --no-serial --no-netif-num --no-system-info \
    -- sh -c "$show" "$seen"
same "no serial number" "$seen/serial_number.missing" $'missing\n'
same "no interface count" "$seen/tarv_internal_netif_num.missing" $'missing\n'
same "no Vault folder" "$seen/system_info.missing" $'missing\n'

# The state folder is created if missing and outlives the run.
state=$work/state/nested
status "first run writes the state" 0 "$device" --state "$state" -- sh -c 'printf vault >/.system_info/Sone.9'
same "state file on the host" "$state/Sone.9" "vault"
status "second run reads the state" 0 "$device" --state "$state" -- sh -c 'cat /.system_info/Sone.9 >"$0"' "$work/read-back"
same "state read back" "$work/read-back" "vault"

# The capability word: what getauxval(AT_HWCAP) gives inside, and errno.
while IFS='|' read -r expected options; do
    # shellcheck disable=SC2086 # an option and its value are two words
    "$device" $options -- "${probe[@]}" hwcap >"$work/hwcap" </dev/null
    same "getauxval(AT_HWCAP) with '$options'" "$work/hwcap" "$expected"$'\n'
done <<'CASES'
0x7b8d7 0|
0x12d687 0|--hwcap 1234567
0xdeadbeef 0|--hwcap 0xDEADBEEF
0 0|--hwcap 0
0 ENOENT|--hwcap-absent
CASES

# Syslog capture: the severity and the message without its header.
crit="unable to load the Vault (open), No such file or directory"
err="fail to get key"
status "syslog run" 0 "$device" --syslog "$work/syslog" -- "${probe[@]}" syslog "$crit" "$err"
same "syslog capture" "$work/syslog" "2 $crit"$'\n'"3 $err"$'\n'

# Exit status.
status "command's status" 7 "$device" -- sh -c 'exit 7'
status "killed command" 143 "$device" -- sh -c 'kill -TERM $$'
status "command not found" 127 "$device" -- /nonexistent/command
status "missing cpuinfo file" 125 "$device" --cpuinfo "$work/absent" true
status "bad interface number" 125 "$device" --mac 5=x true

# The device has a PID namespace of its own, ended with it: a program that
# the command leaves running in the background does not outlive the device.
# (The sleep's odd length names it among the host's processes.)
running_sleeps() { # LENGTH: the host's processes that run "sleep LENGTH"
    local process
    for process in /proc/[0-9]*; do
        [ "$(tr '\0' ' ' <"$process/cmdline" 2>/dev/null)" = "sleep $1 " ] && echo "${process#/proc/}"
    done
}
length=600.$$
status "background sleep" 0 "$device" -- sh -c 'sleep "$0" >/dev/null 2>&1 & exit 0' "$length"
left=$(running_sleeps "$length")
if [ -z "$left" ]; then pass; else fail "a background sleep outlived the device: $left"; fi
for process in $left; do kill "$process"; done
"$device" -- sh -c 'echo $$' >"$work/pid"
same "the command is the second process of its namespace" "$work/pid" "2"$'\n'

# What is wrong with a command line is said in one line, the word named.
while IFS='|' read -r expected words; do
    # shellcheck disable=SC2086 # the options are words
    status "command line '$words'" 125 "$device" $words
    same "says so for '$words'" "$work/err" "tarvpki-device: $expected"$'\n'
done <<'CASES'
unknown option --no-such-option (see --help)|--no-such-option true
unknown option --no-such-option (see --help)|--no-such-option=1 true
unknown option -x (see --help)|-x true
--help takes no value (see --help)|--help=1 true
--state needs a value (see --help)|--state
CASES

# --version: the header's version, as every tool prints it.
"$device" --version >"$work/version"
same "--version" "$work/version" "tarvpki-device $TARVPKI_VERSION"$'\n'

# A signal sent to the tool reaches the command.
"$device" -- sh -c 'trap "exit 42" TERM; touch "$0"; while :; do sleep 0.05; done' "$work/ready" &
tool=$!
while [ ! -e "$work/ready" ] && kill -0 "$tool" 2>/dev/null; do sleep 0.05; done
kill -TERM "$tool"
wait "$tool"
got=$?
if [ "$got" = 42 ]; then pass; else fail "forwarded SIGTERM: exit $got, not 42"; fi

# Every signal that would end the tool is passed on: the command ends by it,
# and the tool removes its temporary folder. (A background job of a script
# ignores SIGINT and SIGQUIT, so those two cannot be sent this way.)
ulimit -c 0
for signal in HUP TERM USR1 USR2 ALRM PIPE VTALRM PROF XCPU XFSZ IO PWR STKFLT RTMIN RTMAX; do
    rm -f "$work/ready"
    "$device" -- sh -c 'touch "$0"; while :; do sleep 0.05; done' "$work/ready" &
    tool=$!
    while [ ! -e "$work/ready" ] && kill -0 "$tool" 2>/dev/null; do sleep 0.05; done
    kill -"$signal" "$tool"
    wait "$tool"
    got=$?
    expected=$((128 + $(kill -l "$signal")))
    if [ "$got" = "$expected" ]; then pass; else fail "SIG$signal: exit $got, not $expected"; fi
    same "SIG$signal: no temporary folder left" <(ls -A "$TMPDIR") ""
done

# Installed under a path with spaces, with a preload whose path has one too.
spaced="$work/with space"
mkdir -p "$spaced/bin"
cp "$device" "$(dirname "$device")"/libtarvhwcap.so "$spaced/bin/"
cp "$fault" "$spaced/a fault.so"
"$spaced/bin/tarvpki-device" --hwcap 0x10 -- "${probe[@]}" hwcap >"$work/hwcap" </dev/null
same "capability preload under a path with spaces" "$work/hwcap" $'0x10 0\n'
touch "$work/target"
"$spaced/bin/tarvpki-device" --preload "$spaced/a fault.so" --env TARVFAULT=chmod:1:EIO -- \
    "${probe[@]}" chmod "$work/target" 1 >"$work/chmod"
same "--preload of a path with spaces" "$work/chmod" $'chmod -1 EIO\n'
# A bare name is the dynamic loader's to find, on its library path.
"$device" --preload "$(basename "$fault")" --env LD_LIBRARY_PATH="$(dirname "$fault")" \
    --env TARVFAULT=chmod:1:EIO -- "${probe[@]}" chmod "$work/target" 1 >"$work/chmod"
same "--preload of a bare name" "$work/chmod" $'chmod -1 EIO\n'

# The fault preload: the nth chmod fails with the given errno, others pass.
touch "$work/target"
"$device" --preload "$fault" --env TARVFAULT=chmod:2:EIO -- "${probe[@]}" chmod "$work/target" 3 >"$work/chmod"
same "TARVFAULT fails the 2nd chmod" "$work/chmod" $'chmod 0\nchmod -1 EIO\nchmod 0\n'
"$device" --preload "$fault" --env TARVFAULT=chmod:0:EPERM,chown:1:EIO -- "${probe[@]}" chmod "$work/target" 2 >"$work/chmod"
same "TARVFAULT fails every chmod" "$work/chmod" $'chmod -1 EPERM\nchmod -1 EPERM\n'
status "malformed TARVFAULT stops the program" 125 "$device" --preload "$fault" \
    --env TARVFAULT=chmod:1:NOPE -- "${probe[@]}" chmod "$work/target" 1
"$device" --preload "$fault" -- "${probe[@]}" faults "$work/target" >"$work/faults"
same "control API" "$work/faults" 'set unknown -1
set chmod SHORT -1
arm without action -1
chmod 0
chmod -1 EACCES
chmod 0
chmod calls 3
arm fstat 0
fstat -1 ENOMEM
fstat 0
chown -1 EPERM
chown -1 EPERM
chown calls 0
chown 0
chown 0
arm none 0
chown 0
chown calls 1
mmap ENOMEM
close -1 EIO
fcntl -1 EBADF
'
# KILL stops the process right before the call, as a power cut would: the
# calls before it were made, the one it stands at was not.
chmod 0644 "$work/target"
status "TARVFAULT kills at the 2nd chmod" 137 "$device" --preload "$fault" --env TARVFAULT=chmod:2:KILL -- \
    "${probe[@]}" chmod "$work/target" 3
same "the calls before the kill were made" "$work/out" $'chmod 0\n'
chmod 0644 "$work/target"
status "TARVFAULT kills at the 1st chmod" 137 "$device" --preload "$fault" --env TARVFAULT=chmod:1:KILL -- \
    "${probe[@]}" chmod "$work/target" 1
stat -c %a "$work/target" >"$work/mode"
same "the call it stands at was not made" "$work/mode" $'644\n'

# An ordinary user gets root inside a user namespace, with a state folder
# only that user can write; possible where that user can reach the tool.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null &&
    setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$device" 2>/dev/null; then
    chmod 0711 "$work"
    mkdir -m 0777 "$work/user" && mkdir -m 0700 "$work/user/state" && chown nobody "$work/user/state"
    status "unprivileged run" 0 setpriv --reuid=nobody --regid=nogroup --clear-groups env TMPDIR="$work/user" \
        "$device" --state "$work/user/state" -- sh -c \
        'id -u >/.system_info/uid && chown 0:0 /.system_info/uid && chmod 0400 /.system_info/uid'
    same "unprivileged: root inside" "$work/user/state/uid" $'0\n'
    if [ "$(stat -c %U "$work/user/state/uid" 2>/dev/null)" = nobody ]; then pass; else fail "unprivileged: file not the user's on the host"; fi
    same "unprivileged: no temporary folders left" <(ls -A "$work/user") $'state\n'
else
    echo "note: the unprivileged run is left out (not root, or nobody cannot reach $device)"
fi

# Nothing left behind.
same "no temporary folders left" <(ls -A "$TMPDIR") ""
same "host has no new /.system_info" <([ -e /.system_info ] && echo yes || echo no) "$host_had_system_info"$'\n'
same "host has no new /.tarvsdk" <([ -e /.tarvsdk ] && echo yes || echo no) "$host_had_tarvsdk"$'\n'

summary device
