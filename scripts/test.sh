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
ctest --output-on-failure -j "$(nproc)" --timeout 600
