#!/bin/sh
# A self-update handover between two real workers beside a plain restart
# (see bench/handover.cpp): times to the replacement's registration and to
# completion, the gateway ports probed every 10 ms, the restart's gap. Needs
# root, mount namespaces and a writable /sys/fs/cgroup/systemd; built by
# `make bench` in a tree with the test variant (the default). ROUNDS (3).
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-handover-bench"
rounds="${ROUNDS:-3}"
if [ ! -x "$driver" ]; then
    echo "$driver is missing: run make bench" >&2
    exit 1
fi
echo "rounds: $rounds (each printed, then the medians)"
exec "$driver" "$rounds"
