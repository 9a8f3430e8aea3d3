#!/usr/bin/env bash
# Fuzzes every target in turn (one at a time: each takes a core).
#   run-all.sh BUILD_DIR SECONDS [RUNS]
set -euo pipefail
build=$1 seconds=$2 runs=${3:--1}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for src in "$here"/*.cpp; do
  name=$(basename "$src" .cpp)
  echo "== $name"
  "$here/run.sh" "$build/fuzz/fuzz/fuzz_$name" "$here/corpus/$name" "$build/fuzz/work/$name" "$seconds" "$runs" \
    2>&1 | tail -n 12 || status=1
done
exit $status
