#!/usr/bin/env bash
# Builds the database's storage, server and remote tests (and the server
# program the remote tests start) with ThreadSanitizer in a build folder of
# their own, runs them, and exits non-zero on any report, whether a test
# program or a server it started met it.
# Usage: tsan.sh [build folder] [ctest options...]
# JOBS sets how many compile jobs and tests run at once (default: every core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/tsan}; shift || true
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "tsan.sh: JOBS must be a whole number of jobs, not '$jobs'" >&2
  exit 2
fi
programs=(test_db_storage test_db_server test_db_remote)
start=$(date +%s)
# A debug build, so the engine's asserts run too, optimised a little as the
# sanitizers' own advice has it, with line tables for the reports.
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TSAN=ON \
  -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build "$dir" -j "$jobs" --target "${programs[@]}"
echo "== tsan build of $dir: $(( $(date +%s) - start )) s"

# Every process writes its reports to a file of its own under `logs`: a
# server the tests start has no terminal, and a test that expects a server
# to fail would not tell a report from another failure.
logs=$dir/tsan-reports
rm -rf "$logs"
mkdir -p "$logs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$logs/report"
ran=$(date +%s)
labels=$(IFS='|'; echo "^(${programs[*]})\$")
status=0
ctest --test-dir "$dir" -L "$labels" --output-on-failure -j "$jobs" "$@" || status=$?
echo "== tsan tests: $(( $(date +%s) - ran )) s"

shopt -s nullglob
reports=("$logs"/report.*)
if (( ${#reports[@]} > 0 )); then
  for r in "${reports[@]}"; do
    echo "== $r"
    cat "$r"
  done
  echo "== ThreadSanitizer: ${#reports[@]} process(es) reported; see $logs" >&2
  exit 1
fi
exit "$status"
