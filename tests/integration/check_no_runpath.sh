#!/bin/sh
# SPDX-License-Identifier: ISC
# No installed program or library under the given folder carries an RPATH or
# RUNPATH: installed objects find their libraries where the system looks.
set -eu
found=0 checked=0
for file in $(find "$@" -type f); do
    head -c 4 "$file" | grep -q 'ELF' || continue
    checked=$((checked + 1))
    if readelf -d "$file" | grep -qE '\((RPATH|RUNPATH)\)'; then
        echo "$file: $(readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)')"
        found=1
    fi
done
[ "$checked" -gt 0 ] || { echo "no installed objects under $*"; exit 1; }
[ "$found" -eq 0 ] && echo "no run paths in $checked installed objects"
