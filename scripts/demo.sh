#!/usr/bin/env bash
# The main job: set up, build, and show the program's usage.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup-host.sh"
bash "$root/scripts/build.sh"
"$root/build/bin/update" -h
