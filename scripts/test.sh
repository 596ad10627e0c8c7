#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== packages"
bash scripts/deps.sh all

echo "== configure"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_BUILD_TESTS=ON -DRAVO_BUILD_BENCH=ON >/dev/null

echo "== build"
cmake --build build -j"$jobs"

echo "== tests"
# At most eight at once: the window and page tests each run a web engine, and
# more of them side by side make their timings a matter of luck.
started=$(date +%s%N)
status=0
ctest --test-dir build --output-on-failure -j"$(( jobs < 8 ? jobs : 8 ))" || status=$?
took=$(( ($(date +%s%N) - started) / 100000000 ))
echo "== tests took $(( took / 10 )).$(( took % 10 )) s of wall time"
[ "$status" -eq 0 ] || exit "$status"

echo "== benchmarks"
bash scripts/bench.sh build
