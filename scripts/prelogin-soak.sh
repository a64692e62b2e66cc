#!/usr/bin/env bash
# Runs many rounds of peers against the server program: peers that never
# log in (silent ones, slow ones, ones that announce a message of 64 MiB and
# send 16 KiB of it, from 60 addresses of the loopback, each let go at its
# log-in time-out), logged-in clients cut off half way through a message of
# 64 MiB, and logged-in idlers with a table open that then go. Checks that
# after every round the server's memory is back within a few MiB of where
# it was after the first. Prints the server's resident memory before the
# first round and after each.
# Usage: prelogin-soak.sh [rounds] [peers per round] [cut off per round]
#                         [idlers per round] [build folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-30}
peers=${2:-3000}
cutoff=${3:-12}
idlers=${4:-200}
dir=${5:-$top/build/soak}
for n in "$rounds" "$peers" "$cutoff" "$idlers"; do
  if ! [[ $n =~ ^[0-9]+$ ]]; then
    echo "prelogin-soak.sh: '$n' is not a whole number" >&2
    exit 2
  fi
done
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target test_db_remote
# Each peer takes a descriptor here and one in the server.
ulimit -n "$(ulimit -Hn)"
QUORVEL_SOAK_ROUNDS=$rounds QUORVEL_SOAK_PEERS=$peers QUORVEL_SOAK_CUT_OFF=$cutoff QUORVEL_SOAK_IDLERS=$idlers \
  "$dir/tests/test_db_remote" --gtest_filter=PreLoginSoakTest.*
