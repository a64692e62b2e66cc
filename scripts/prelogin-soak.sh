#!/usr/bin/env bash
# Runs many rounds of peers that never log in against the server program
# (silent ones, slow ones, ones that announce a message of 64 MiB and send
# 16 KiB of it, from 60 addresses of the loopback, each let go at its log-in
# time-out) and checks that after every round the server's memory is back
# within a few MiB of where it was after the first. Prints the server's
# resident memory after each round.
# Usage: prelogin-soak.sh [rounds] [peers per round] [build folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-30}
peers=${2:-3000}
dir=${3:-$top/build/soak}
for n in "$rounds" "$peers"; do
  if ! [[ $n =~ ^[0-9]+$ ]]; then
    echo "prelogin-soak.sh: '$n' is not a whole number" >&2
    exit 2
  fi
done
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target test_db_remote
# Each peer takes a descriptor here and one in the server.
ulimit -n "$(ulimit -Hn)"
QUORVEL_SOAK_ROUNDS=$rounds QUORVEL_SOAK_PEERS=$peers \
  "$dir/tests/test_db_remote" --gtest_filter=PreLoginSoakTest.*
