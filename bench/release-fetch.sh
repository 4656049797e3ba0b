#!/bin/sh
# The release download and signature check against the standard tools, on a
# 512 MiB artifact generated here and served by nginx on loopback:
#   download: corvane-release-fetch download   vs  curl -o /dev/null   (target <= 1.3x)
#   verify:   corvane-release-fetch verify     vs  minisign -V         (target <= 1.0x),
#             for both signature algorithms ("ED" prehashed, "Ed" legacy)
# plus the driver's peak RSS for the download (target <= artifact + 32 MiB).
# Each command runs 3 times in rounds with its tool; medians are reported.
# Data lives in $TMP_DIR (/tmp) and is removed at the end; nginx is stopped
# by its pid.
set -eu
driver="${BUILD_DIR:-build}/corvane-release-fetch"
tmp_root="${TMP_DIR:-/tmp}"
port="${PORT:-18931}"
if [ ! -x "$driver" ]; then
    echo "$driver is missing: run make bench" >&2
    exit 1
fi
for tool in nginx curl minisign; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
work=$(mktemp -d "$tmp_root/corvane-release-bench-XXXXXX")
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "generating a 512 MiB artifact and its signatures in $work"
mkdir -p "$work/www" "$work/nginx/logs"
head -c $((512 * 1024 * 1024)) /dev/urandom >"$work/www/corvane-worker"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
comment="corvane-worker@20260101120000-0123456789abcdef0123456789abcdef01234567"
minisign -S -s "$work/key.sec" -m "$work/www/corvane-worker" -t "$comment" -x "$work/www/corvane-worker.minisig" >/dev/null
minisign -S -l -s "$work/key.sec" -m "$work/www/corvane-worker" -t "$comment" -x "$work/www/legacy.minisig" >/dev/null
pubkey=$(sed -n 2p "$work/key.pub")

cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$port/corvane-worker.minisig"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "nginx did not start" >&2; exit 1; }
    sleep 0.05
done

url="http://127.0.0.1:$port/corvane-worker"
now_ms() { date +%s%3N; }
# Runs "$@" and prints its wall time in milliseconds.
timed() {
    t0=$(now_ms)
    "$@" >"$work/last.out"
    echo $(($(now_ms) - t0))
}
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

d_ours=""; d_curl=""; v_ours=""; v_tool=""; l_ours=""; l_tool=""; v_step=""; l_step=""; rss=0
step_ms() { sed -n 's/.*ms \([0-9]*\).*/\1/p' "$work/last.out"; }
for round in 1 2 3; do
    d_curl="$d_curl $(timed curl -sf -o /dev/null "$url")"
    d_ours="$d_ours $(timed "$driver" download "$url")"
    r=$(sed -n 's/.*peak_rss_kib \([0-9]*\).*/\1/p' "$work/last.out")
    [ "$r" -gt "$rss" ] && rss=$r
    v_tool="$v_tool $(timed minisign -Vq -p "$work/key.pub" -m "$work/www/corvane-worker" -x "$work/www/corvane-worker.minisig")"
    v_ours="$v_ours $(timed "$driver" verify "$work/www/corvane-worker" "$work/www/corvane-worker.minisig" "$pubkey")"
    v_step="$v_step $(step_ms)"
    l_tool="$l_tool $(timed minisign -Vq -p "$work/key.pub" -m "$work/www/corvane-worker" -x "$work/www/legacy.minisig")"
    l_ours="$l_ours $(timed "$driver" verify "$work/www/corvane-worker" "$work/www/legacy.minisig" "$pubkey")"
    l_step="$l_step $(step_ms)"
done

report() {  # name ours tool target
    awk -v n="$1" -v a="$2" -v b="$3" -v t="$4" \
        'BEGIN { printf "%-28s %6d ms vs %6d ms  ratio %.2f (target <= %s)\n", n, a, b, a / b, t }'
}
report "download vs curl" "$(median $d_ours)" "$(median $d_curl)" 1.3
report "verify ED vs minisign -V" "$(median $v_ours)" "$(median $v_tool)" 1.0
report "verify Ed vs minisign -V" "$(median $l_ours)" "$(median $l_tool)" 1.0
# The check alone, on bytes already in memory, as the callers use it.
report "ED check step vs minisign -V" "$(median $v_step)" "$(median $v_tool)" 1.0
report "Ed check step vs minisign -V" "$(median $l_step)" "$(median $l_tool)" 1.0
awk -v r="$rss" 'BEGIN { printf "download peak RSS %.1f MiB (target <= %.1f MiB)\n", r / 1024, 512 + 32 }'
