#!/bin/sh
# The app container apply through the worker's `apply` subcommand against a
# shell script running the same docker sequence, one run each, on a dockerd of
# the benchmark's own (a private mount namespace and /run, storage under a
# temporary directory, --bridge=none). Both replace a live container from an
# image that is present: image inspect, rm of the leftovers, inspect and
# rename of the live one, create, stop of the old one (host network), start,
# an HTTP probe of /health every 1 s until 200, rm of the old one. Prints both
# wall times and the ratio (target <= 1.1x). Needs root, dockerd, docker,
# curl and busybox-static; the worker from `make build` (BUILD_DIR, default
# build). HEALTH_PORT (18971) is the loopback port the app serves.
set -eu
build="${BUILD_DIR:-build}"
worker="$build/corvane-worker"
port="${HEALTH_PORT:-18971}"
[ -x "$worker" ] || { echo "$worker is missing: run make build" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "app-apply.sh needs root (it runs its own dockerd)" >&2; exit 1; }
for tool in dockerd curl unshare; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x /bin/busybox ] || { echo "/bin/busybox is missing (busybox-static)" >&2; exit 1; }
if [ -x /usr/local/bin/docker ]; then docker=/usr/local/bin/docker; else docker=$(command -v docker); fi
worker=$(readlink -f "$worker")

# Short: the exec root holds containerd's socket, whose path must fit sun_path.
work=$(mktemp -d /tmp/cva-XXXXXX)
dpid=""
cleanup() {
    if [ -n "$dpid" ]; then
        ids=$("$docker" ps -aq 2>/dev/null || true)
        [ -z "$ids" ] || "$docker" rm -f $ids >/dev/null 2>&1 || true
        kill "$dpid" 2>/dev/null && wait "$dpid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export DOCKER_HOST="unix://$work/d.sock" DOCKER_CONFIG="$work/cli"
echo '{}' > "$work/daemon.json"
mkdir "$work/host-run"
# The daemon's fixed /run paths stay its own: a fresh /run with links to the
# host's other entries, and a plain file where a host has docker.sock so the
# socket mount of the app container finds a file.
unshare --mount --propagation private sh -c '
    set -e
    mount --rbind /run "$1/host-run"
    mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
    for entry in "$1"/host-run/*; do
        name=${entry##*/}
        case "$name" in docker|containerd|docker.sock) continue ;; esac
        ln -s "$entry" "/run/$name"
    done
    : > /run/docker.sock
    exec dockerd --data-root "$1/data" --exec-root "$1/exec" -H "unix://$1/d.sock" --pidfile "$1/d.pid" \
        --config-file "$1/daemon.json" --bridge=none --iptables=false --ip-forward=false --ip-masq=false
' sh "$work" > "$work/dockerd.log" 2>&1 &
dpid=$!
tries=0
until curl -fs --unix-socket "$work/d.sock" http://localhost/_ping >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$dpid" 2>/dev/null; then
        echo "dockerd did not answer:" >&2
        tail -20 "$work/dockerd.log" >&2
        exit 1
    fi
    sleep 0.1
done

# The app: busybox httpd serving /www/health on the host network, under a
# shell that ends on SIGTERM (as a process 1 without a handler would not, and
# every stop would wait out docker's 10 s).
mkdir -p "$work/rootfs/bin" "$work/rootfs/tmp" "$work/rootfs/www"
cp /bin/busybox "$work/rootfs/bin/busybox"
echo ok > "$work/rootfs/www/health"
image=corvane-bench/app:1
tar -C "$work/rootfs" -cf - . | "$docker" import \
    --change 'CMD ["/bin/busybox", "sh", "-c", "trap \"exit 0\" TERM; /bin/busybox httpd -f -p 127.0.0.1:$CRVN_WORKER_HEALTH_PORT -h /www & wait"]' \
    - "$image" >/dev/null

name=crvn-bench
rundir="$work/rt"
dataroot="$work/dataroot"
mkdir -p "$rundir"
cat > "$work/manifest.json" <<EOF
{"image": "$image", "containerName": "$name", "networkMode": "host", "gpus": "none", "restartPolicy": "no",
 "dataRoot": "$dataroot", "env": {"CRVN_WORKER_HEALTH_PORT": "$port"}}
EOF

now() { date +%s.%N; }
worker_apply() {
    PATH="$(dirname "$docker"):/usr/bin:/bin" CRVN_MANIFEST_PATH="$work/manifest.json" CRVN_RUNTIME_DIR="$rundir" \
        "$worker" apply >"$work/apply.out" 2>"$work/apply.err" || {
        echo "corvane-worker apply failed:" >&2
        cat "$work/apply.err" "$work/apply.out" >&2
        exit 1
    }
}
script_apply() {
    "$docker" image inspect "$image" >/dev/null 2>&1 || "$docker" pull "$image" >/dev/null
    "$docker" rm -f "$name-old" >/dev/null 2>&1 || true
    "$docker" rm -f "$name-failed" >/dev/null 2>&1 || true
    had_old=0
    if "$docker" inspect "$name" >/dev/null 2>&1; then
        "$docker" rename "$name" "$name-old"
        had_old=1
    fi
    "$docker" create --name "$name" --network host -v /var/run/docker.sock:/var/run/docker.sock \
        -v "$rundir:$rundir" -v "$dataroot:$dataroot" -e "CRVN_WORKER_HEALTH_PORT=$port" "$image" >/dev/null
    [ "$had_old" = 0 ] || "$docker" stop "$name-old" >/dev/null 2>&1 || true
    "$docker" start "$name" >/dev/null
    probes=0
    until curl -fs -o /dev/null --http1.0 "http://127.0.0.1:$port/health"; do
        probes=$((probes + 1))
        [ "$probes" -lt 60 ] || { echo "the script's container never answered 200" >&2; exit 1; }
        sleep 1
    done
    [ "$had_old" = 0 ] || "$docker" rm -f "$name-old" >/dev/null
}

# A live container first, so that both timed runs replace one.
worker_apply
start=$(now); worker_apply; worker_end=$(now)
script_apply; script_end=$(now)
echo "worker apply: $(cat "$work/apply.out")"
awk -v a="$start" -v b="$worker_end" -v c="$script_end" 'BEGIN {
    w = b - a; s = c - b
    printf "app container apply (image present, host network, /health answering):\n"
    printf "  corvane-worker apply  %.3f s\n  docker script         %.3f s\n  ratio %.2fx (target <= 1.1x)\n", w, s, w / s
}'
echo "rounds: 1 (one run of each)"
