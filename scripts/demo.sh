#!/usr/bin/env bash
# Opens the window with virtual sensors on both links: an SL4710 on USB and an SL4720 on
# Bluetooth, each running checks on its own (sealora --sim).
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "There is no display for the window (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "Pictures of every screen instead: QT_QPA_PLATFORM=offscreen $build/sealora --sim --screenshot shots" >&2
  exit 1
fi
exec "$build/sealora" --sim
