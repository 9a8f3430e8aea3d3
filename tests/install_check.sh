#!/bin/sh
# Installs the build into a staging folder and checks what lands there and that the programs run
# from it, finding their files under share/; the desktop entry and the AppStream metadata pass
# their validators.
set -eu
build=$1
stage=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$stage" "$home"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
id=com.orvantis.Sealora
for f in usr/bin/sealora usr/bin/sealora-cli usr/share/sealora/Deutsch.lng usr/share/sealora/Step1.png \
         usr/share/sealora/Step8.png usr/lib/udev/rules.d/70-sealora.rules \
         usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/$id.svg \
         usr/share/man/man1/sealora.1.gz usr/share/man/man1/sealora-cli.1.gz \
         usr/share/bash-completion/completions/sealora-cli \
         usr/share/doc/sealora/copyright usr/share/doc/sealora/changelog.Debian.gz; do
  [ -f "$stage/$f" ] || { echo "missing: $f"; exit 1; }
done
[ -x "$stage/usr/bin/sealora" ] && [ -x "$stage/usr/bin/sealora-cli" ] || { echo "programs not executable"; exit 1; }
if find "$stage" -name '*sim*' -o -name 'test_*' -o -name '*httplib*' -o -name 'bench*' | grep -q .; then
  echo "test doubles installed:"; find "$stage" -name '*sim*' -o -name 'test_*' -o -name 'bench*'; exit 1
fi

# Each icon PNG is as large as its folder says (width and height from the PNG header).
for size in 16 24 32 48 64 128 256; do
  png=$stage/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  [ -f "$png" ] || { echo "missing: icon ${size}x${size}"; exit 1; }
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
  [ "$dims" = "${size}x${size}" ] || { echo "icon ${size}x${size} is $dims"; exit 1; }
done

rules=$stage/usr/lib/udev/rules.d/70-sealora.rules
grep -q 'TAG+="uaccess"' "$rules"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$rules"
grep -q 'ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001|6010|6011|6014|6015"' "$rules" ||
  { echo "the udev rule does not name FTDI's serial chips"; exit 1; }

# Man pages: compressed without a time stamp, and rendered without a complaint.
for page in sealora sealora-cli; do
  gz=$stage/usr/share/man/man1/$page.1.gz
  gzip -t "$gz"
  if command -v man >/dev/null; then
    complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$gz" 2>&1 >/dev/null)
    [ -z "$complaints" ] || { echo "man $page: $complaints"; exit 1; }
    LC_ALL=C.UTF-8 man -l "$gz" 2>/dev/null | grep -q 'EXIT STATUS' || { echo "man $page does not render"; exit 1; }
  else
    echo "man is not installed: the man pages are not rendered"
  fi
done

# Each option a program's --help lists is in its man page.
for program in sealora sealora-cli; do
  page=$(gzip -dc "$stage/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g')
  for option in $(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$stage/usr/bin/$program" --help |
                  grep -o -- '--[a-z][a-z-]*' | sort -u); do
    echo "$page" | grep -Eq -- "$option([^a-z-]|\$)" || { echo "man $program lacks $option"; exit 1; }
  done
done

# The bash completion offers each command --help lists.
commands=$("$stage/usr/bin/sealora-cli" --help |
           awk '/^Commands/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }' | sort -u)
offered=$(bash -c 'source "$1"; COMP_LINE="sealora-cli "; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(sealora-cli "");
                   COMP_CWORD=1; _sealora_cli; printf "%s\n" "${COMPREPLY[@]}"' - \
          "$stage/usr/share/bash-completion/completions/sealora-cli" | sort -u)
[ -n "$commands" ] && [ "$commands" = "$offered" ] ||
  { echo "the completion offers: $(echo $offered); --help lists: $(echo $commands)"; exit 1; }

if command -v desktop-file-validate >/dev/null; then
  out=$(desktop-file-validate "$stage/usr/share/applications/$id.desktop" 2>&1) || true
  [ -z "$out" ] || { echo "desktop-file-validate: $out"; exit 1; }
else
  echo "desktop-file-validate is not installed: the desktop entry is not validated"
fi
if command -v appstreamcli >/dev/null; then
  out=$(appstreamcli validate --no-net --no-color "$stage/usr/share/metainfo/$id.metainfo.xml" 2>&1) ||
    { echo "appstreamcli validate: $out"; exit 1; }
  if echo "$out" | grep -q '^[EW]:'; then echo "appstreamcli validate: $out"; exit 1; fi
else
  echo "appstreamcli is not installed: the AppStream metadata is not validated"
fi

"$stage/usr/bin/sealora-cli" --version | grep -q '^sealora-cli '
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$stage/usr/bin/sealora" --version | grep -q '^sealora '
# The installed command runs a whole session, here with a virtual sensor and a data folder of its own.
XDG_DATA_HOME="$home" "$stage/usr/bin/sealora-cli" --sim --link usb info >/dev/null
echo "installed files are in place"
