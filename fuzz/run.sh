#!/usr/bin/env bash
# Runs one fuzz target over its seed corpus, then fuzzes it for a while.
#   run.sh TARGET SEEDS WORK SECONDS [RUNS]
# New inputs go to WORK (the seeds stay as they are); a crash leaves its input in WORK
# and fails the run.
set -euo pipefail
target=$1 seeds=$2 work=$3 seconds=$4 runs=${5:--1}
mkdir -p "$work"
exec "$target" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work" "$seeds"
