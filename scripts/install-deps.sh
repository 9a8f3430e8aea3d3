#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libqt6opengl6-dev qt6-connectivity-dev qt6-charts-dev qt6-svg-dev
  xvfb xauth
  libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev zlib1g-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  util-linux
  dbus python3-dbusmock python3-aiosmtpd openssl
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi xdotool
  libqt6sql6-sqlite libqt6sql6-psql postgresql-15 poppler-utils libpq-dev
  qt6-translations-l10n
  dpkg-dev lintian desktop-file-utils appstream bash-completion
  libudev-dev umockdev libumockdev-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
