#!/bin/sh
# The data gateway as an engine's TLS reverse proxy against nginx doing the
# same job, one run on loopback, both proxies pinned to the same cores
# (PROXY_CPUS, default 2,3, one worker thread or process per core), both in
# front of one corvane-engine-stub (STUB_CPUS, 4,5):
#   nginx: ssl_verify_client optional with the worker CA, proxy_buffering off,
#          a new upstream connection per request
#   nginx_ka: the same with kept upstream connections (upstream keepalive 64,
#          Connection ""), as the gateway keeps its engine connections
#   gateway: the daemon's data_gateway_task in corvane-gateway-load, with its
#          default limits, the engine route table replaced by 127.0.0.1
# corvane-gateway-load (LOAD_CPUS, 6-9; client certificate, kept-alive
# connections, SECONDS (10) per figure) measures JSON requests at 1, 64 and
# 256 connections and 64 SSE streams of 64 events: req/s, p50/p99 in
# microseconds, and the same directly against the stub for the latency the
# proxy adds. Targets: throughput >= 0.9x nginx's, added p99 <= 1.2x nginx's,
# against both nginx setups.
# Then the peak RSS of each proxy under 64 parallel 64 MiB uploads, and wrk's
# view (no client certificate: wrk cannot send one) when wrk is installed.
set -eu
build="${BUILD_DIR:-build}"
load="$build/corvane-gateway-load"
stub="$build/corvane-engine-stub"
proxy_cpus="${PROXY_CPUS:-2,3}"
stub_cpus="${STUB_CPUS:-4,5}"
load_cpus="${LOAD_CPUS:-6-9}"
seconds="${SECONDS_EACH:-10}"
nginx_port="${NGINX_PORT:-18943}"
nginx_ka_port="${NGINX_KA_PORT:-18944}"
for bin in "$load" "$stub"; do
    [ -x "$bin" ] || { echo "$bin is missing: run make bench" >&2; exit 1; }
done
for tool in nginx taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
cores=$(taskset -c "$proxy_cpus" nproc)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d "${TMP_DIR:-/tmp}/corvane-gateway-bench-XXXXXX")
# nginx workers run as nobody and keep request bodies here.
chmod 0755 "$work"
pids=""
cleanup() {
    # A killed child's status must not end the clean-up early under set -e.
    for pid in $pids; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Starts "$@" in the background with its output in $work/$name.out and waits
# for its "port N" line.
start() {
    name=$1
    shift
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pids="$pids $!"
    eval "${name}_pid=$!"
    i=0
    until grep -qs '^port ' "$work/$name.out"; do
        i=$((i + 1))
        [ $i -lt 200 ] || { echo "$name did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
        sleep 0.05
    done
    eval "${name}_port=$(sed -n 's/^port //p' "$work/$name.out")"
}

"$load" pki "$work"
start stub taskset -c "$stub_cpus" "$stub" 0 2
# Room for every run's connections while the last run's are still closing.
start gateway env CRVN_DATA_GATEWAY_MAX_CONNS=1024 taskset -c "$proxy_cpus" "$load" gateway "$work" 0 "$cores"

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
    keepalive_requests 1000000;
    client_max_body_size 65m;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        ssl_client_certificate $work/ca.pem;
        ssl_verify_client optional;
        location /engine/$stub_port/ {
            proxy_pass http://127.0.0.1:$stub_port/;
            proxy_http_version 1.1;
            proxy_buffering off;
        }
    }
    upstream engine_kept {
        server 127.0.0.1:$stub_port;
        keepalive 64;
    }
    server {
        listen 127.0.0.1:$nginx_ka_port ssl;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        ssl_client_certificate $work/ca.pem;
        ssl_verify_client optional;
        location /engine/$stub_port/ {
            proxy_pass http://engine_kept/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }
    }
}
CONF
taskset -c "$proxy_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids="$pids $nginx_pid"
i=0
until [ -s "$work/nginx/nginx.pid" ] && curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/" &&
    curl -sk -o /dev/null "https://127.0.0.1:$nginx_ka_port/"; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "nginx did not start" >&2; exit 1; }
    sleep 0.05
done

via_direct="http://127.0.0.1:$stub_port"
via_gateway="https://127.0.0.1:$gateway_port/engine/$stub_port"
via_nginx="https://127.0.0.1:$nginx_port/engine/$stub_port"
via_nginx_ka="https://127.0.0.1:$nginx_ka_port/engine/$stub_port"
field() { sed -n "s/.* $1 \([0-9]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "proxies on cpus $proxy_cpus ($cores threads/workers), stub on $stub_cpus, load on $load_cpus, ${seconds}s each"
printf '%-10s %-8s %9s %9s %9s   %s\n' figure proxy req/s p50_us p99_us "errors"
for figure in get:1 get:64 get:256 sse:64; do
    mode=${figure%:*}
    conns=${figure#*:}
    path=/v1/models
    [ "$mode" = sse ] && path="/v1/stream?events=64"
    for proxy in direct nginx nginx_ka gateway; do
        eval "base=\$via_$proxy"
        out=$(taskset -c "$load_cpus" "$load" "$mode" "$work" "$base$path" "$conns" "$seconds" 4)
        eval "${proxy}_rps=$(echo "$out" | field rps)"
        eval "${proxy}_p99=$(echo "$out" | field p99_us)"
        printf '%-10s %-8s %9s %9s %9s   %s\n' "$figure" "$proxy" "$(echo "$out" | field rps)" \
            "$(echo "$out" | field p50_us)" "$(echo "$out" | field p99_us)" "$(echo "$out" | field errors)"
        [ "$mode" = sse ] && echo "           first bytes p50/p99 us: $(echo "$out" | field first_p50_us)/$(echo "$out" | field first_p99_us)"
    done
    gw_added=$((gateway_p99 - direct_p99))
    for ref in nginx nginx_ka; do
        eval "ref_rps=\$${ref}_rps ref_p99=\$${ref}_p99"
        ref_added=$((ref_p99 - direct_p99))
        echo "$figure vs $ref: throughput gateway/$ref $(ratio "$gateway_rps" "$ref_rps") (target >= 0.9);" \
            "added p99 gateway ${gw_added}us $ref ${ref_added}us, ratio $(ratio "$gw_added" "$ref_added") (target <= 1.2)"
    done
done

# Peak RSS (VmHWM) of a process, or of nginx's workers summed, in MiB.
hwm() { awk '/VmHWM/ { s += $2 } END { printf "%.0f", s / 1024 }' "$@"; }
nginx_workers() { for p in $(pgrep -P "$nginx_pid"); do echo "/proc/$p/status"; done; }
echo "64 parallel 64 MiB uploads (RSS before -> peak):"
for proxy in gateway nginx; do
    eval "base=\$via_$proxy"
    if [ "$proxy" = gateway ]; then files="/proc/$gateway_pid/status"; else files=$(nginx_workers); fi
    before=$(hwm $files)
    out=$(taskset -c "$load_cpus" "$load" upload "$work" "$base/v1/upload" 64 64)
    # shellcheck disable=SC2086
    echo "  $proxy: ${before} -> $(hwm $files) MiB; $out"
done

if command -v wrk >/dev/null; then
    echo "wrk -t4 -c64 -d${seconds}s, JSON, without a client certificate:"
    for proxy in nginx gateway; do
        eval "base=\$via_$proxy"
        rps=$(taskset -c "$load_cpus" wrk -t4 -c64 -d"${seconds}s" -H "authorization: Bearer $(cat "$work/token")" \
            "$base/v1/models" | sed -n 's/^Requests\/sec: *//p')
        echo "  $proxy: $rps req/s"
    done
fi
echo "rounds: 1 (one run of each)"
