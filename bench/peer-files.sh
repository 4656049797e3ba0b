#!/bin/sh
# Peer model-file serving against nginx serving the same tree, one run on
# loopback, the servers pinned to the same cores (SERVER_CPUS, default 0-3,
# one runtime thread or worker process per core), the clients on CLIENT_CPUS
# (4-7):
#   peer:     run_model_transfer_listener in corvane-peer-files, with the
#             manifest's aggregateMiBps 0 and free admission (no engine
#             traffic), every request carrying a grant
#   nginx:    sendfile off; output_buffers 2 1m (the same read-then-send
#             shape: the target, >= 0.9x its throughput)
#   sendfile: nginx with sendfile on (reported)
# The tree lives on tmpfs (TMP_DIR, default /dev/shm) as sparse files, so it
# costs neither disk nor memory: a 4 GiB and a 256 MiB file, and a 4 KiB one
# for the per-request cost.
# Cases: the 4 GiB file by curl; 4 parallel 1 GiB ranges of it by curl; 8
# requests of the 256 MiB file on 4 connections by h2load over HTTP/1.1 and
# over h2c; 64 concurrent 256 MiB streams (HTTP/1.1) with each server's peak
# RSS; the small file at 64 connections by wrk for 10 s (SECONDS_EACH). Each
# prints GB/s (requests/s for wrk), the servers' CPU seconds per GB (per
# request), and the ratios to nginx. Last, the peer server paced by the
# manifest at 100 MiB/s with 1, 2 and 8 transfers sharing 600 MiB: the
# achieved total must lie within 5% of 100 MiB/s.
set -eu
build="${BUILD_DIR:-build}"
peer_bin="$build/corvane-peer-files"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-7}"
seconds="${SECONDS_EACH:-10}"
h1_port="${NGINX_PORT:-18951}"
[ -x "$peer_bin" ] || { echo "$peer_bin is missing: run make bench" >&2; exit 1; }
for tool in nginx taskset curl h2load wrk; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
cores=$(taskset -c "$server_cpus" nproc)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d "${TMP_DIR:-/dev/shm}/corvane-peer-bench-XXXXXX")
# nginx workers run as nobody and read the tree.
chmod 0755 "$work"
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

revision=0123456789abcdef0123456789abcdef01234567
repo="$work/cache/hub/models--bench--model"
snapshot="$repo/snapshots/$revision"
mkdir -p "$repo/blobs" "$snapshot"
truncate -s 4G "$repo/blobs/big"
truncate -s 256M "$repo/blobs/mid"
head -c 4096 /dev/urandom >"$repo/blobs/small"
for f in big mid small; do ln -s "../../blobs/$f" "$snapshot/$f.bin"; done
chmod -R a+rX "$work"
big=$((4 << 30))
mid=$((256 << 20))

manifest() {
    printf '{"image":"img","dataRoot":"/srv/corvane","peerServe":{"enabled":true,"aggregateMiBps":%s,"maxSessions":4}}' \
        "$1" >"$work/manifest.json.tmp"
    mv "$work/manifest.json.tmp" "$work/manifest.json"
}
manifest 0

setup=$("$peer_bin" setup "$work")
source_id=$(echo "$setup" | sed -n 's/^source //p')
key=$(echo "$setup" | sed -n 's/^token //p')
grant=$("$peer_bin" grant "$key" "$source_id" bench-peer bench/model "$revision" 3600)
auth="authorization: Bearer $grant"

env -u HF_HOME -u CRVN_MODELS_SHARED_PATH CRVN_CACHE_HOST_PATH="$work/cache" CRVN_MANIFEST_PATH="$work/manifest.json" \
    CRVN_MODEL_TRANSFER_MAX_CONNS=1024 taskset -c "$server_cpus" "$peer_bin" serve "$work" 0 "$cores" \
    >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
pids="$pids $peer_pid"
i=0
until grep -q '^port ' "$work/peer.out"; do
    i=$((i + 1))
    [ $i -lt 400 ] || { echo "the peer server did not start" >&2; cat "$work/peer.err" >&2; exit 1; }
    sleep 0.05
done
peer_port=$(sed -n 's/^port //p' "$work/peer.out")

# One nginx per sendfile setting, each with an HTTP/1.1 and an h2c port.
start_nginx() {
    name=$1 sendfile=$2 port=$3
    mkdir -p "$work/$name/logs"
    cat >"$work/$name/nginx.conf" <<CONF
daemon off;
worker_processes $cores;
worker_rlimit_nofile 16384;
pid $work/$name/nginx.pid;
error_log $work/$name/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    sendfile $sendfile;
    output_buffers 2 1m;
    server {
        listen 127.0.0.1:$port;
        listen 127.0.0.1:$((port + 1)) http2;
        root $snapshot;
    }
}
CONF
    taskset -c "$server_cpus" nginx -p "$work/$name" -c "$work/$name/nginx.conf" &
    eval "${name}_pid=$!"
    pids="$pids $!"
    i=0
    until [ -s "$work/$name/nginx.pid" ] && curl -s -o /dev/null "http://127.0.0.1:$port/small.bin"; do
        i=$((i + 1))
        [ $i -lt 200 ] || { echo "nginx ($name) did not start" >&2; exit 1; }
        sleep 0.05
    done
}
start_nginx nginx off "$h1_port"
start_nginx sendfile on $((h1_port + 2))

url() {
    case $1 in
    peer) echo "http://127.0.0.1:$peer_port/files/models/models--bench--model/$3" ;;
    nginx) echo "http://127.0.0.1:$((h1_port + $2))/$3" ;;
    sendfile) echo "http://127.0.0.1:$((h1_port + 2 + $2))/$3" ;;
    esac
}
# The processes of a server: the peer process, or nginx's master and workers.
procs() {
    eval "p=\$${1}_pid"
    echo "$p"
    [ "$1" = peer ] || pgrep -P "$p" || true
}
# CPU ticks (user + system) of a server's processes.
ticks() {
    t=0
    for p in $(procs "$1"); do
        t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
    done
    echo "$t"
}
hz=$(getconf CLK_TCK)
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
client() { taskset -c "$client_cpus" "$@"; }

# Runs a case against one server: the client command prints the bytes it
# received; sets gbps and cpu_per_gb and prints the row.
measure() {
    label=$1 server=$2
    shift 2
    c0=$(ticks "$server")
    t0=$(now)
    bytes=$("$@")
    t1=$(now)
    c1=$(ticks "$server")
    gbps=$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.2f", b / 1e9 / (z - a) }')
    cpu_per_gb=$(awk -v b="$bytes" -v c="$((c1 - c0))" -v hz="$hz" 'BEGIN { printf "%.3f", c / hz / (b / 1e9) }')
    printf '%-24s %-9s %8s GB/s %8s CPU-s/GB  %s bytes\n' "$label" "$server" "$gbps" "$cpu_per_gb" "$bytes"
    eval "${server}_gbps=$gbps ${server}_cpu=$cpu_per_gb"
}
verdict() {
    echo "  $1: peer/nginx $(ratio "$peer_gbps" "$nginx_gbps") (target >= 0.9), peer/sendfile" \
        "$(ratio "$peer_gbps" "$sendfile_gbps"); CPU-s/GB peer/nginx $(ratio "$peer_cpu" "$nginx_cpu")"
}

whole() {
    client curl -s -o /dev/null -w '%{size_download}' -H "$auth" "$(url "$1" 0 big.bin)"
}
ranges() {
    transfers=""
    for i in 0 1 2 3; do
        client curl -s -o /dev/null -w '%{size_download}\n' -H "$auth" -r "$((i << 30))-$((((i + 1) << 30) - 1))" \
            "$(url "$1" 0 big.bin)" >"$work/range.$i" &
        transfers="$transfers $!"
    done
    # shellcheck disable=SC2086
    wait $transfers
    cat "$work"/range.* | awk '{ s += $1 } END { printf "%.0f", s }'
}
# h2load: N requests of the 256 MiB file on C connections; the bytes of the
# 2xx answers.
h2l() {
    server=$1 proto=$2 n=$3 c=$4
    if [ "$proto" = h1 ]; then
        out=$(client h2load --h1 -n "$n" -c "$c" -H "$auth" "$(url "$server" 0 mid.bin)")
    else
        out=$(client h2load -n "$n" -c "$c" -m 1 -w 30 -W 30 -H "$auth" "$(url "$server" 1 mid.bin)")
    fi
    ok=$(echo "$out" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')
    echo "$out" >"$work/h2load.$server.$proto"
    echo $((${ok:-0} * mid))
}

echo "servers on cpus $server_cpus ($cores threads/workers), clients on $client_cpus; tree on $(df --output=fstype "$work" | tail -1)"
for server in peer nginx sendfile; do measure "4 GiB, curl" "$server" whole "$server"; done
verdict "4 GiB"
for server in peer nginx sendfile; do measure "4 x 1 GiB ranges, curl" "$server" ranges "$server"; done
verdict "4 ranges"
for server in peer nginx sendfile; do measure "8 x 256 MiB h1, h2load" "$server" h2l "$server" h1 8 4; done
verdict "h2load HTTP/1.1"
for server in peer nginx sendfile; do measure "8 x 256 MiB h2c, h2load" "$server" h2l "$server" h2 8 4; done
verdict "h2load h2c"

# Peak RSS (VmHWM, reset before the case) of a server's processes, in MiB.
rss_reset() { for p in $(procs "$1"); do echo 5 >"/proc/$p/clear_refs"; done; }
rss_peak() { for p in $(procs "$1"); do echo "/proc/$p/status"; done | xargs awk '/VmHWM/ { s += $2 } END { printf "%.0f", s / 1024 }'; }
rss_now() { for p in $(procs "$1"); do echo "/proc/$p/status"; done | xargs awk '/VmRSS/ { s += $2 } END { printf "%.0f", s / 1024 }'; }
for server in peer nginx sendfile; do
    before=$(rss_now "$server")
    rss_reset "$server"
    measure "64 x 256 MiB h1, h2load" "$server" h2l "$server" h1 64 64
    echo "    RSS ${before} MiB before, peak $(rss_peak "$server") MiB at 64 transfers"
done
verdict "64 streams"

echo "4 KiB file, wrk -t4 -c64 -d${seconds}s (the peer checks the grant on every request):"
for server in peer nginx sendfile; do
    c0=$(ticks "$server")
    out=$(client wrk -t4 -c64 -d"${seconds}s" -H "$auth" "$(url "$server" 0 small.bin)")
    c1=$(ticks "$server")
    rps=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
    requests=$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
    bad=$(echo "$out" | sed -n 's/^ *Non-2xx or 3xx responses: *//p')
    us=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v n="$requests" 'BEGIN { if (n > 0) printf "%.1f", c / hz / n * 1e6; else print "-" }')
    printf '  %-9s %10s req/s %8s CPU-us/request  non-2xx %s\n' "$server" "$rps" "$us" "${bad:-0}"
    eval "${server}_rps=$rps ${server}_us=$us"
done
echo "  small files: peer/nginx $(ratio "$peer_rps" "$nginx_rps") req/s (target >= 0.9), CPU per request" \
    "peer/nginx $(ratio "$peer_us" "$nginx_us")"

echo "paced at 100 MiB/s (aggregateMiBps), 600 MiB shared by the transfers:"
manifest 100
total=$((600 << 20))
for n in 1 2 8; do
    each=$((total / n))
    t0=$(now)
    transfers=""
    for i in $(seq 0 $((n - 1))); do
        client curl -s -o /dev/null -w '%{size_download}\n' -H "$auth" -r "$((i * each))-$(((i + 1) * each - 1))" \
            "$(url peer 0 big.bin)" >"$work/paced.$i" &
        transfers="$transfers $!"
    done
    # Only the transfers: a bare wait would wait for the servers too.
    # shellcheck disable=SC2086
    wait $transfers
    t1=$(now)
    got=$(cat "$work"/paced.* | awk '{ s += $1 } END { print s }')
    rm -f "$work"/paced.*
    awk -v b="$got" -v a="$t0" -v z="$t1" -v n="$n" 'BEGIN {
        r = b / 1048576 / (z - a); d = (r - 100) / 100 * 100
        printf "  %d transfer(s): %.1f MiB/s in %.2f s (%+.1f%%, %s)\n", n, r, z - a, d, (d <= 5 && d >= -5) ? "within 5%" : "MISSED" }'
done
manifest 0
echo "rounds: 1 (one run of each)"
