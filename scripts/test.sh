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
# The tests' folders go on a memory file system where the machine has one:
# the crash and recovery tests flush thousands of times each, and on a disk
# those flushes wait for it (twice the time of such a test, more on a busy
# machine), though no test can tell a flushed write from one in memory: a
# killed process leaves its writes to the kernel either way, and lost
# power is played by the file layer the tests hand the engine. The folder
# is as open as /tmp, so that tests acting as other accounts reach theirs.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
  TMPDIR=$(mktemp -d /dev/shm/quorvel-tests.XXXXXX)
  chmod 1777 "$TMPDIR"
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
# A fresh build folder starts from the costs CTest measured on an earlier
# run (tests/ctest-costs.txt, written by scripts/ctest-costs.sh), so that the
# longest tests start first and none of them is left running alone at the
# end; later runs go by the folder's own.
costs=Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ] && [ -f "$top/tests/ctest-costs.txt" ]; then
  mkdir -p "$(dirname "$costs")"
  cp "$top/tests/ctest-costs.txt" "$costs"
fi
# Half as many tests again as there are cores: many tests spend much of their
# time waiting (on child processes, an X server, flushes to disk), which
# leaves a core in three idle when each has one to itself.
cores=$(nproc)
ctest --output-on-failure -j "$(( cores + cores / 2 ))" --timeout 600
