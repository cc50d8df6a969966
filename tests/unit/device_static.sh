#!/bin/sh
# The device executable is fully static: no program interpreter, no shared library needed,
# nothing a recorder's own C library or loader could be asked for; and it fits its size.
#   device_static.sh READELF EXECUTABLE MAX_BYTES
readelf=$1 exe=$2 max=$3
headers=$("$readelf" -lW "$exe") || exit 1
dynamic=$("$readelf" -dW "$exe") || exit 1
printf '%s\n' "$headers" | grep -q ' LOAD ' || { echo "no loadable segment: not an executable?"; exit 1; }
status=0
if printf '%s\n' "$headers" | grep -E -q ' (INTERP|DYNAMIC) '; then
    echo "program headers ask for a loader:"
    printf '%s\n' "$headers" | grep -E ' (INTERP|DYNAMIC) |interpreter'
    status=1
fi
needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ' -)
if [ -n "$needed" ]; then
    echo "shared libraries needed: $needed"
    status=1
fi
size=$(wc -c < "$exe")
if [ "$size" -gt "$max" ]; then
    echo "$size bytes, more than $max"
    status=1
fi
[ "$status" -ne 0 ] || echo "static: no INTERP, no DYNAMIC, no NEEDED; $size bytes (at most $max)"
exit "$status"
