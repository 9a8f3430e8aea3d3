#!/bin/sh
# Runs the hot-plug test under umockdev's preload library, which stands in for sysfs and udev;
# skips (77) with the reason where umockdev is not installed.
set -eu
if ! command -v umockdev-wrapper >/dev/null 2>&1; then
  echo "SKIP: umockdev-wrapper not found (Debian package umockdev; scripts/install-deps.sh installs it)"
  exit 77
fi
exec umockdev-wrapper "$@"
