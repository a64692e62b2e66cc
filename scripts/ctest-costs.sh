#!/usr/bin/env bash
# Keeps the test costs a run measured as the starting costs of fresh build
# folders (tests/ctest-costs.txt; see scripts/test.sh). Usage:
# ctest-costs.sh BUILD_FOLDER, after a whole run of the tests there; the
# sanitizer build's run is the one whose order matters most.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
data="$1/Testing/Temporary/CTestCostData.txt"
[ -s "$data" ] || { echo "ctest-costs.sh: no costs in $1 (run its tests first)" >&2; exit 2; }
# One run each, the cost rounded, by name; no test is marked failed.
awk '$0 == "---" { exit } NF == 3 { printf "%s 1 %.1f\n", $1, $3 }' "$data" | sort >"$top/tests/ctest-costs.txt"
echo "---" >>"$top/tests/ctest-costs.txt"
echo "$(($(wc -l <"$top/tests/ctest-costs.txt") - 1)) tests' costs in tests/ctest-costs.txt"
