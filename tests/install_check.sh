#!/bin/sh
# Installs the build into a staging folder and checks what lands there and that the programs run
# from it, finding their files under share/.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
for f in usr/bin/sealora usr/bin/sealora-cli usr/share/sealora/Deutsch.lng usr/share/sealora/Step1.png \
         usr/share/sealora/Step8.png usr/lib/udev/rules.d/70-sealora.rules; do
  [ -f "$stage/$f" ] || { echo "missing: $f"; exit 1; }
done
if find "$stage" -name '*sim*' -o -name 'test_*' -o -name '*httplib*' | grep -q .; then
  echo "test doubles installed:"; find "$stage" -name '*sim*' -o -name 'test_*'; exit 1
fi
grep -q 'TAG+="uaccess"' "$stage/usr/lib/udev/rules.d/70-sealora.rules"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$stage/usr/lib/udev/rules.d/70-sealora.rules"
"$stage/usr/bin/sealora-cli" --version | grep -q '^sealora-cli '
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$stage/usr/bin/sealora" --version | grep -q '^sealora '
# The installed command runs a whole session, here with a virtual sensor and a data folder of its own.
home=$(mktemp -d)
trap 'rm -rf "$stage" "$home"' EXIT
XDG_DATA_HOME="$home" "$stage/usr/bin/sealora-cli" --sim --link usb info >/dev/null
echo "installed files are in place"
