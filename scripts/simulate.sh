#!/usr/bin/env bash
# Runs the table engine's simulation for a long time: many random histories
# of saves, kills, power cuts, set-aside and put-back journals, packs and
# restores, each open judged against the commits acknowledged. Prints each
# distinct fault once with a shrunk history, then the count of histories
# and of each verdict.
# Usage: simulate.sh [histories] [first seed] [build folder]
# SESSIONS sets the sessions of a history (default 8); KINDS=passing leaves
# out the kinds the engine does not pass yet, as CI does; KINDS=0146 takes
# those numbered so in Kind (engine_simulation.h).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
histories=${1:-500}
seed=${2:-1}
dir=${3:-$top/build/sim}
for n in "$histories" "$seed" "${SESSIONS:-8}"; do
  if ! [[ $n =~ ^[0-9]+$ ]]; then
    echo "simulate.sh: '$n' is not a whole number" >&2
    exit 2
  fi
done
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target test_db_server
QUORVEL_SIM_HISTORIES=$histories QUORVEL_SIM_SEED=$seed QUORVEL_SIM_SESSIONS=${SESSIONS:-8} \
  QUORVEL_SIM_KINDS=${KINDS:-all} \
  "$dir/tests/test_db_server" --gtest_filter=Simulation.LongRun
