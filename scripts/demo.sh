#!/usr/bin/env bash
# Starts a virtual SL4720 and monitors it with sealora-cli until interrupted.
set -euo pipefail
build=${1:-build}
out=$(mktemp)
"$build/sealora-sim" --model SL4720 --checks-every 15 >"$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$out"' EXIT
port=""
for _ in $(seq 100); do
  port=$(head -n 1 "$out")
  [ -n "$port" ] && break
  kill -0 "$sim" 2>/dev/null || { echo "The virtual sensor did not start." >&2; exit 1; }
  sleep 0.05
done
[ -n "$port" ] || { echo "The virtual sensor did not report its port." >&2; exit 1; }
echo "Virtual SL4720 on $port. Monitoring; press Ctrl+C to stop." >&2
SEALORA_SERIAL_PORTS="$port" "$build/sealora-cli" --port "$port" monitor
