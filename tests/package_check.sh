#!/bin/sh
# Builds the Debian package with `make package` and checks it as a user's apt would get it: its
# files and their modes, its dependencies, lintian, and the programs run from the unpacked files.
# BUILD_DIR (default build) and JOBS are passed on to make.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
rm -f "$build"/sealora_*.deb
make package BUILD_DIR="$build" ${JOBS:+JOBS="$JOBS"} >/dev/null
set -- "$build"/sealora_*_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "make package made no single sealora_*.deb: $*"; exit 1; }
deb=$1
fail() { echo "$deb: $*"; exit 1; }

# Files: the programs, their share files, the desktop integration, the udev rule, the man pages.
listing=$(dpkg -c "$deb")
files=$(echo "$listing" | awk '{ print $6 }')
id=com.orvantis.Sealora
for f in usr/bin/sealora usr/bin/sealora-cli usr/share/sealora/Deutsch.lng usr/share/sealora/Step1.png \
         usr/lib/udev/rules.d/70-sealora.rules usr/share/applications/$id.desktop \
         usr/share/metainfo/$id.metainfo.xml usr/share/icons/hicolor/scalable/apps/$id.svg \
         usr/share/icons/hicolor/16x16/apps/$id.png usr/share/icons/hicolor/256x256/apps/$id.png \
         usr/share/man/man1/sealora.1.gz usr/share/man/man1/sealora-cli.1.gz \
         usr/share/bash-completion/completions/sealora-cli \
         usr/share/doc/sealora/copyright usr/share/doc/sealora/changelog.Debian.gz; do
  echo "$files" | grep -qx "\./$f" || fail "does not hold $f"
done
if echo "$files" | grep -E 'sim|test_|httplib|bench|fuzz|/include/|\.a$' ; then fail "holds test doubles or build files (above)"; fi
# Owned by root; programs 0755, every other file 0644, folders 0755.
echo "$listing" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' || fail "files not owned by root"
echo "$listing" | awk '
  $6 ~ /^\.\/usr\/bin\/./ { if ($1 != "-rwxr-xr-x") { print; bad = 1 }; next }
  $1 ~ /^d/ { if ($1 != "drwxr-xr-x") { print; bad = 1 }; next }
  $1 != "-rw-r--r--" { print; bad = 1 }
  END { exit bad }' || fail "wrong file modes (above)"

# Dependencies: the libraries from shlibdeps, and the Qt plugins it cannot see.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for p in libqt6core6 libqt6widgets6 libqt6bluetooth6 libqt6sql6-sqlite libqt6svg6 libcurl4; do
  echo "$depends" | grep -Eq "(^|, )$p( |,|$)" || fail "Depends lacks $p: $depends"
done
for p in libqt6sql6-psql qt6-translations-l10n; do
  echo "$recommends" | grep -Eq "(^|, )$p( |,|$)" || fail "Recommends lacks $p: $recommends"
done
dpkg -I "$deb" | grep -q '^ Homepage: https://' || fail "no https Homepage"

# lintian: no error and no warning (its informational notes are printed).
if command -v lintian >/dev/null; then
  tags=$(lintian --tag-display-limit 0 -I "$deb" 2>/dev/null) || true
  [ -z "$tags" ] || echo "$tags"
  if echo "$tags" | grep -q '^[EW]:'; then fail "lintian reports errors or warnings"; fi
else
  echo "lintian is not installed: the package is not checked by it"
fi

# Unpacked into a folder of its own, the programs run and find their files.
root=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$root" "$home"' EXIT
dpkg -x "$deb" "$root"
# Stripped, and no run path into the build folder: the system's libraries only.
for program in sealora sealora-cli; do
  if readelf -S "$root/usr/bin/$program" | grep -q '\.debug_info'; then fail "$program is not stripped"; fi
  if readelf -d "$root/usr/bin/$program" | grep -Eq 'RPATH|RUNPATH'; then fail "$program has a run path"; fi
done
"$root/usr/bin/sealora-cli" --version | grep -q '^sealora-cli ' || fail "sealora-cli --version"
XDG_DATA_HOME="$home" "$root/usr/bin/sealora-cli" --sim --link usb info | grep -q '"serialNumber"' ||
  fail "sealora-cli --sim --link usb info"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/sealora" --version | grep -q '^sealora ' ||
  fail "sealora --version"
echo "the package $(basename "$deb") is sound"
