#!/bin/sh
# The LAN image registry's blob route against nginx serving the same bytes,
# one run on loopback, both servers pinned to the same cores (SERVER_CPUS,
# default 0-3, one runtime thread or worker process per core), containerd on
# CONTAINERD_CPUS (4,5), the clients on CLIENT_CPUS (6-11):
#   bound:   the layer read raw out of containerd (`ctr content get`), what
#            the gateway can at best forward
#   nginx:   TLS with the same certificate, client certificates verified,
#            serving a file of the same bytes
#   gateway: corvane-gateway-load's data gateway with the registry switched
#            on, a registry grant as Basic credentials, aggregateMiBps 0 (no
#            manifest)
# A 1 GiB layer (LAYER_MIB) of random bytes, every file on tmpfs (TMP_DIR,
# default /dev/shm). curl pulls it at 1, 4 and 16 parallel transfers; each
# prints GB/s, the server's CPU seconds per GB, the ratio to nginx (target
# >= 0.8) and the gateway's RSS before and at its peak (flat: the blob is
# never buffered). One pull from each is first checked against the layer's
# digest; the timed pulls must each bring the whole size.
set -eu
build="${BUILD_DIR:-build}"
load="$build/corvane-gateway-load"
server_cpus="${SERVER_CPUS:-0-3}"
containerd_cpus="${CONTAINERD_CPUS:-4,5}"
client_cpus="${CLIENT_CPUS:-6-11}"
layer_mib="${LAYER_MIB:-1024}"
nginx_port="${NGINX_PORT:-18961}"
[ -x "$load" ] || { echo "$load is missing: run make bench" >&2; exit 1; }
for tool in nginx taskset curl containerd ctr sha256sum; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
cores=$(taskset -c "$server_cpus" nproc)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d "${TMP_DIR:-/dev/shm}/corvane-registry-bench-XXXXXX")
# nginx workers run as nobody and read the layer.
chmod 0755 "$work"
pids=""
cleanup() {
    # A killed child's status must not end the clean-up early under set -e.
    for pid in $pids; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A containerd of its own: every path under $work, nothing of the host's.
socket="$work/containerd.sock"
cat >"$work/containerd.toml" <<CONF
version = 2
root = "$work/containerd/root"
state = "$work/containerd/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$socket"
[ttrpc]
  address = "$work/containerd.sock.ttrpc"
[debug]
  address = "$work/containerd-debug.sock"
[plugins."io.containerd.internal.v1.opt"]
  path = "$work/containerd/opt"
# The layer belongs to no image or lease: the collector must not take it.
[plugins."io.containerd.gc.v1.scheduler"]
  mutation_threshold = 1000000000
  startup_delay = "100000h"
CONF
taskset -c "$containerd_cpus" containerd --config "$work/containerd.toml" 2>"$work/containerd.err" &
pids="$pids $!"
i=0
until ctr --address "$socket" version >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 400 ] || { echo "containerd did not start" >&2; cat "$work/containerd.err" >&2; exit 1; }
    sleep 0.05
done
ctrd() { ctr --address "$socket" -n moby "$@"; }

mkdir -p "$work/www/blob"
layer="$work/www/blob/layer"
head -c "$((layer_mib << 20))" /dev/urandom >"$layer"
chmod 0644 "$layer"
size=$(stat -c %s "$layer")
digest="sha256:$(sha256sum "$layer" | cut -d' ' -f1)"
ctrd content ingest --expected-size "$size" --expected-digest "$digest" bench-layer <"$layer"

"$load" pki "$work"
grant=$("$load" registry-grant "$work" 3600)
start_gateway() {
    env CRVN_CONTAINERD_SOCKET="$socket" CRVN_DATA_GATEWAY_MAX_CONNS=1024 \
        taskset -c "$server_cpus" "$load" gateway "$work" 0 "$cores" registry >"$work/gateway.out" 2>"$work/gateway.err" &
    gateway_pid=$!
    pids="$pids $gateway_pid"
    i=0
    until grep -qs '^port ' "$work/gateway.out"; do
        i=$((i + 1))
        [ $i -lt 200 ] || { echo "the gateway did not start" >&2; cat "$work/gateway.err" >&2; exit 1; }
        sleep 0.05
    done
    gateway_port=$(sed -n 's/^port //p' "$work/gateway.out")
}
start_gateway

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $cores;
worker_rlimit_nofile 16384;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        ssl_client_certificate $work/ca.pem;
        ssl_verify_client on;
        root $work/www;
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids="$pids $nginx_pid"
i=0
until [ -s "$work/nginx/nginx.pid" ] &&
    curl -sk --cert "$work/client.pem" --key "$work/client.key" -o /dev/null "https://127.0.0.1:$nginx_port/"; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "nginx did not start" >&2; exit 1; }
    sleep 0.05
done

hex=$(printf 'bench.example/engine' | od -An -tx1 | tr -d ' \n')
gateway_url="https://127.0.0.1:$gateway_port/v2/crvn/$hex/blobs/$digest"
nginx_url="https://127.0.0.1:$nginx_port/blob/layer"
hz=$(getconf CLK_TCK)
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
procs() {
    case $1 in
    gateway) echo "$gateway_pid" ;;
    nginx) echo "$nginx_pid"; pgrep -P "$nginx_pid" || true ;;
    bound) ;;
    esac
}
ticks() {
    t=0
    for p in $(procs "$1"); do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done
    echo "$t"
}
rss() { awk -v k="$2" '$1 == k":" { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

# One pull from a server into the hash: what it sends must be the layer, so
# a server that cuts or garbles a transfer cannot look fast. Untimed: the
# hashing would weigh on the client side of the figures.
check() {
    case $1 in
    bound) ctr --address "$socket" -n moby content get "$digest" ;;
    nginx) curl -sk --cert "$work/client.pem" --key "$work/client.key" "$nginx_url" ;;
    gateway) curl -sk --cert "$work/client.pem" --key "$work/client.key" -u "registry:$grant" "$gateway_url" ;;
    esac | sha256sum | {
        read -r sum _
        [ "sha256:$sum" = "$digest" ] || { echo "$1: wrong bytes" >&2; exit 1; }
    }
}
# N parallel pulls from one server, each counted whole.
pull() {
    server=$1 n=$2
    transfers=""
    for j in $(seq 1 "$n"); do
        case $server in
        bound) taskset -c "$client_cpus" ctr --address "$socket" -n moby content get "$digest" | wc -c >"$work/got.$j" & ;;
        nginx) taskset -c "$client_cpus" curl -sk --cert "$work/client.pem" --key "$work/client.key" -o /dev/null \
            -w '%{size_download}\n' "$nginx_url" >"$work/got.$j" & ;;
        gateway) taskset -c "$client_cpus" curl -sk --cert "$work/client.pem" --key "$work/client.key" -o /dev/null \
            -w '%{size_download}\n' -u "registry:$grant" "$gateway_url" >"$work/got.$j" & ;;
        esac
        transfers="$transfers $!"
    done
    # shellcheck disable=SC2086
    wait $transfers
    for j in $(seq 1 "$n"); do
        [ "$(cat "$work/got.$j")" = "$size" ] || { echo "$server: pull $j: $(cat "$work/got.$j") bytes" >&2; exit 1; }
    done
    rm -f "$work"/got.*
}

for server in bound nginx gateway; do check "$server"; done
echo "servers on cpus $server_cpus ($cores threads/workers), containerd on $containerd_cpus, clients on $client_cpus;" \
    "layer $layer_mib MiB on $(df --output=fstype "$work" | tail -1)"
printf '%-12s %-8s %8s %10s\n' pulls server GB/s CPU-s/GB
for n in 1 4 16; do
    for server in bound nginx gateway; do
        [ "$server" = gateway ] && { before=$(rss "$gateway_pid" VmRSS); echo 5 >"/proc/$gateway_pid/clear_refs"; }
        c0=$(ticks "$server")
        t0=$(now)
        pull "$server" "$n"
        t1=$(now)
        c1=$(ticks "$server")
        bytes=$((size * n))
        gbps=$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.2f", b / 1e9 / (z - a) }')
        cpu=$(awk -v b="$bytes" -v c="$((c1 - c0))" -v hz="$hz" 'BEGIN { printf "%.3f", c / hz / (b / 1e9) }')
        [ "$server" = bound ] && cpu=-
        printf '%-12s %-8s %8s %10s\n' "$n" "$server" "$gbps" "$cpu"
        eval "${server}_gbps=$gbps"
    done
    echo "  $n pull(s): gateway/nginx $(ratio "$gateway_gbps" "$nginx_gbps") (target >= 0.8)," \
        "gateway/bound $(ratio "$gateway_gbps" "$bound_gbps"); gateway RSS $before MiB before," \
        "peak $(rss "$gateway_pid" VmHWM) MiB"
done
echo "rounds: 1 (one run of each)"
