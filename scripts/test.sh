#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
# Usage: test.sh [build folder] [cmake options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/test}; shift || true
bash "$top/scripts/install-deps.sh"
# Optimised without debug information unless the caller says otherwise: the
# build is most of the time a fresh machine spends here.
built=$(date +%s)
bash "$top/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
echo "== build of $dir: $(( $(date +%s) - built )) s"
cd "$dir"
# Half as many tests again as there are cores: many tests spend much of their
# time waiting (on child processes, an X server, flushes to disk), which
# leaves a core in three idle when each has one to itself.
cores=$(nproc)
ctest --output-on-failure -j "$(( cores + cores / 2 ))" --timeout 600
