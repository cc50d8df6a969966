#!/usr/bin/env bash
# Checks that every C and C++ source of the checkout follows .clang-format, as Debian 12's
# clang-format 14 lays it out (another version may lay out a few constructs otherwise).
#   scripts/format-check.sh          report the files that differ, exit 1 if any
#   scripts/format-check.sh --fix    rewrite them in place
# One clang-format process over all files: a start per file costs more than the check itself.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
fmt=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$fmt" ] || { echo "format-check: no clang-format (scripts/setup-host.sh installs it)" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
if [ "${1:-}" = --fix ]; then
    "$fmt" -i "${files[@]}"
    exit 0
fi
# --dry-run names each place that differs as FILE:LINE:COL: error: ...
if out=$("$fmt" --dry-run --Werror "${files[@]}" 2>&1); then
    echo "format-check: ${#files[@]} files follow .clang-format"
    exit 0
fi
mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*\[-Wclang-format-violations\]$/\1/p' <<< "$out" | sort -u)
if [ ${#bad[@]} -eq 0 ]; then
    printf '%s\n' "$out" >&2
    echo "format-check: clang-format failed" >&2
    exit 1
fi
printf 'format-check: not laid out as .clang-format says: %s\n' "${bad[@]}" >&2
echo "format-check: bash scripts/format-check.sh --fix rewrites them" >&2
exit 1
