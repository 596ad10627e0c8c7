#!/usr/bin/env bash
# Runs every benchmark briefly; each prints its own ratios and figures.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for b in "$build"/bin/*_bench; do
  echo "-- $(basename "$b")"
  "$b" --benchmark_min_time=0.2 --benchmark_color=false
done
