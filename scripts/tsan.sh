#!/usr/bin/env bash
# The worker, the watch and the end of run under ThreadSanitizer, in build-tsan/.
# Any report of a data race (or a use after free between the two threads) fails the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "${UPDATE_JOBS:-$(nproc)}"
# Kernels with a large mmap randomisation confuse TSan's memory map; run without it.
norand=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  norand=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "${norand[@]}" ctest --preset tsan "$@"
