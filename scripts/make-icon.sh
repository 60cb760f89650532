#!/usr/bin/env bash
# Makes packaging/tessaly.ico, the Windows programs' icon, from
# packaging/tessaly.svg: the sizes Windows shows (16 to 256 pixels), PNG in
# the icon file. Run by hand after a change to the SVG; the icon is kept in
# the repository, so a build needs neither tool.
#   scripts/make-icon.sh      (needs librsvg2-bin and icoutils)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=()
for size in 16 20 24 32 40 48 64 256; do
  rsvg-convert -w "$size" -h "$size" packaging/tessaly.svg -o "$work/$size.png"
  pngs+=("$work/$size.png")
done
# The largest kept as PNG, as Windows wants it; the others as bitmaps.
icotool -c -o packaging/tessaly.ico "${pngs[@]:0:7}" -r "$work/256.png"
