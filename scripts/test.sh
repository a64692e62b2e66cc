#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
# Usage: test.sh [build folder] [cmake options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/test}; shift || true
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$dir" "$@"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
