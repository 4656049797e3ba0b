#!/bin/sh
# The worker's resident memory across controller restarts and after a burst of
# commands against a controller that stops reading. Needs root. Arguments go to
# the driver (see bench/reconnect_rss.cpp); without any, both runs with their
# defaults: 300 restarts, then 2 x 10000 commands with an 8 s stall.
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-reconnect-rss"
if [ ! -x "$driver" ]; then
    echo "$driver is missing: run make bench" >&2
    exit 1
fi
if [ "$#" -gt 0 ]; then
    exec "$driver" "$@"
fi
"$driver" restarts 300 25
"$driver" burst 10000 8
echo "rounds: 1 (one run of each)"
