#!/bin/sh
# Renders the PNGs of the application icon from its drawings. The PNGs are committed, so only a
# change of a drawing needs this; it needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
# Below 32 px the full drawing blurs into a smudge: the small one is fitted to the pixel grid.
for size in 16 24; do
  rsvg-convert --width "$size" --height "$size" --output "tarnwick-$size.png" tarnwick-small.svg
done
for size in 32 48 64 256; do
  rsvg-convert --width "$size" --height "$size" --output "tarnwick-$size.png" tarnwick.svg
done
