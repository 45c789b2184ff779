#!/bin/sh
# SPDX-License-Identifier: ISC
# The installed library exports exactly the names of its public interface,
# which the version script, the header and the Debian symbols file all list
# alike; it has the SONAME libtarvpki.so.6 and needs exactly libsodium,
# libuuid, the system SDK and libc. Each TOOL given after them, which links
# the library's internals below the exports, still takes every export it
# calls from the shared object: it defines none of them.
# Usage: check_interface.sh LIBRARY EXPORTS_MAP HEADER SYMBOLS_FILE [TOOL...]
set -eu
lib=$1
map=$2
header=$3
symbols=$4
shift 4
allowed=$(sed -n 's/^ *\([A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ -n "$exported" ] || { echo "no exports"; exit 1; }
[ "$exported" = "$allowed" ] || { echo "exported: $exported; the version script: $allowed"; exit 1; }
# Every export the header declares (TARVPKI_EXPORT ... name(), the name
# possibly after a '*'), and every name the symbols file lists.
declared=$(sed -n 's/^TARVPKI_EXPORT .*[ *]\([A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)
[ "$declared" = "$allowed" ] || { echo "the header declares: $declared"; exit 1; }
listed=$(sed -n 's/^ \([A-Za-z0-9_]*\)@Base .*/\1/p' "$symbols" | sort)
[ "$listed" = "$allowed" ] || { echo "the symbols file lists: $listed"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libtarvpki.so.6 ] || { echo "SONAME is '$soname'"; exit 1; }
# The C library's dynamic loader counts as libc: 32-bit Arm takes the stack
# protector's guard from it.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sed 's/\.so\..*//' |
    grep -Evx 'ld|ld64|ld-linux.*' | sort | tr '\n' ' ')
[ "$needed" = "libc libsodium libtarvsdk libuuid " ] || { echo "NEEDED: $needed"; exit 1; }
readelf -d "$lib" | grep -q 'BIND_NOW' || { echo "not linked with -z now"; exit 1; }
readelf -lW "$lib" | grep -q GNU_RELRO || { echo "no RELRO segment"; exit 1; }
for tool in "$@"; do
    # Both symbol tables: a static copy of an export is a local symbol of
    # the program's own table.
    defined=$( (nm --defined-only "$tool" 2>/dev/null; nm -D --defined-only "$tool") | awk '{print $3}' | sort -u)
    copied=$(printf '%s\n' "$defined" | grep -Fx "$allowed" || true)
    [ -z "$copied" ] || { echo "$tool holds its own copy of: $copied"; exit 1; }
    imported=$(nm -D --undefined-only "$tool" | awk '{print $2}' | sed 's/@.*//' | grep -Fx "$allowed" || true)
    [ -n "$imported" ] || { echo "$tool takes no export from the shared object"; exit 1; }
    echo "$tool: $(printf '%s\n' "$imported" | wc -l) exports from the shared object, none of its own"
done
echo "interface ok: $(printf '%s\n' "$exported" | wc -l) exports"
