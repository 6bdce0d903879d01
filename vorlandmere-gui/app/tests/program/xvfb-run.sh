#!/bin/sh
# Runs a test program on an X server of its own. A random display number
# keeps test cases started side by side from racing for the same first free
# number, as xvfb-run's own choice would.
set -eu
for try in 1 2 3 4 5 6 7 8; do
  n=$(( $(od -An -N2 -tu2 /dev/urandom) % 9000 + 1000 ))
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
done
exec xvfb-run --server-num="$n" --server-args="-screen 0 1280x1024x24 -nolisten tcp" "$@"
