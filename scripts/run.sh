#!/usr/bin/env bash
# Installs what is missing, builds, and starts the journal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF
exec "$top/build/release/app/quorvel" "$@"
