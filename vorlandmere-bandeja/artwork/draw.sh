#!/bin/sh
# Redraws the tray's built-in artwork (a shield with a V) as a 256x256 8-bit
# RGBA PNG. The build embeds vorlandmere-anv.png as it is committed; run this
# only to change the artwork.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
convert -size 256x256 xc:none \
  -fill '#1B4F8A' -stroke '#0E2F57' -strokewidth 6 \
  -draw "path 'M 128,14 L 226,50 C 226,140 196,204 128,242 C 60,204 30,140 30,50 Z'" \
  -fill '#3D7CC9' -stroke none \
  -draw "path 'M 128,34 L 208,64 C 206,138 182,190 128,222 Z'" \
  -fill none -stroke white -strokewidth 20 \
  -draw "stroke-linejoin round stroke-linecap round polyline 80,92 128,176 176,92" \
  -strip -define png:color-type=6 -define png:bit-depth=8 \
  "PNG32:$here/vorlandmere-anv.png"
