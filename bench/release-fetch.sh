#!/bin/sh
# The release download and signature check against the standard tools, on a
# 512 MiB artifact generated here and served by nginx on loopback:
#   download: corvane-release-fetch download   vs  curl -o /dev/null   (target <= 1.3x)
#   verify:   corvane-release-fetch verify     vs  minisign -V         (target <= 1.0x),
#             for both signature algorithms ("ED" prehashed, "Ed" legacy)
#   fetch:    corvane-release-fetch fetch (artifact and signature downloaded,
#             then verified, as a self-update does) vs curl of both + minisign -V
#             (reported)
# plus the driver's peak RSS for the download (target <= artifact + 32 MiB).
# Each command runs ROUNDS (3) times in rounds with its tool, so both see the
# same load; every run's wall time is printed beside the median, with the
# median CPU seconds (user + system, from /usr/bin/time when present).
# The driver is $BUILD_DIR/corvane-release-fetch (BUILD_DIR: build).
# Data lives in $TMP_DIR (/tmp) and is removed at the end; nginx is stopped
# by its pid.
set -eu
driver="${BUILD_DIR:-build}/corvane-release-fetch"
tmp_root="${TMP_DIR:-/tmp}"
port="${PORT:-18931}"
rounds="${ROUNDS:-3}"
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
# Runs "$@", prints its wall time in milliseconds and appends its CPU
# milliseconds to $work/cpu.last (empty without /usr/bin/time).
timed() {
    t0=$(now_ms)
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f "%U %S" -o "$work/time.last" "$@" >"$work/last.out"
        awk '{ printf "%d\n", ($1 + $2) * 1000 }' "$work/time.last" >"$work/cpu.last"
    else
        "$@" >"$work/last.out"
        : >"$work/cpu.last"
    fi
    echo $(($(now_ms) - t0))
}
cpu_ms() { cat "$work/cpu.last"; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
step_ms() { sed -n 's/.*ms \([0-9]*\).*/\1/p' "$work/last.out"; }

# Per figure: the wall times of ours and of the tool, and their CPU times.
for f in d v l f; do
    for side in ours tool cpu_ours cpu_tool; do eval "${f}_${side}=''"; done
done
v_step=""; l_step=""; rss=0
round=0
while [ "$round" -lt "$rounds" ]; do
    round=$((round + 1))
    d_tool="$d_tool $(timed curl -sf -o /dev/null "$url")"; d_cpu_tool="$d_cpu_tool $(cpu_ms)"
    d_ours="$d_ours $(timed "$driver" download "$url")"; d_cpu_ours="$d_cpu_ours $(cpu_ms)"
    r=$(sed -n 's/.*peak_rss_kib \([0-9]*\).*/\1/p' "$work/last.out")
    [ "$r" -gt "$rss" ] && rss=$r
    v_tool="$v_tool $(timed minisign -Vq -p "$work/key.pub" -m "$work/www/corvane-worker" -x "$work/www/corvane-worker.minisig")"
    v_cpu_tool="$v_cpu_tool $(cpu_ms)"
    v_ours="$v_ours $(timed "$driver" verify "$work/www/corvane-worker" "$work/www/corvane-worker.minisig" "$pubkey")"
    v_cpu_ours="$v_cpu_ours $(cpu_ms)"
    v_step="$v_step $(step_ms)"
    l_tool="$l_tool $(timed minisign -Vq -p "$work/key.pub" -m "$work/www/corvane-worker" -x "$work/www/legacy.minisig")"
    l_cpu_tool="$l_cpu_tool $(cpu_ms)"
    l_ours="$l_ours $(timed "$driver" verify "$work/www/corvane-worker" "$work/www/legacy.minisig" "$pubkey")"
    l_cpu_ours="$l_cpu_ours $(cpu_ms)"
    l_step="$l_step $(step_ms)"
    f_tool="$f_tool $(timed sh -c 'curl -sf -o "$1" "$2" && curl -sf -o "$1.minisig" "$2.minisig" && minisign -Vq -p "$3" -m "$1" -x "$1.minisig"' fetch "$work/fetched" "$url" "$work/key.pub")"
    f_cpu_tool="$f_cpu_tool $(cpu_ms)"
    rm -f "$work/fetched" "$work/fetched.minisig"
    f_ours="$f_ours $(timed "$driver" fetch "$url" "$pubkey")"; f_cpu_ours="$f_cpu_ours $(cpu_ms)"
done

echo "$rounds rounds; wall ms of each run in brackets (ours | tool), CPU s are medians"
report() {  # name target ours-runs tool-runs ours-cpu-runs tool-cpu-runs
    a=$(median $3); b=$(median $4)
    ca=-; cb=-
    [ -n "$(echo $5)" ] && ca=$(median $5 | awk '{ printf "%.2f", $1 / 1000 }')
    [ -n "$(echo $6)" ] && cb=$(median $6 | awk '{ printf "%.2f", $1 / 1000 }')
    awk -v n="$1" -v t="$2" -v a="$a" -v b="$b" -v ca="$ca" -v cb="$cb" -v ra="$3" -v rb="$4" \
        'BEGIN { printf "%-28s %6d ms vs %6d ms  ratio %.2f (target <= %s)  cpu %s s vs %s s  [%s |%s ]\n",
                 n, a, b, a / b, t, ca, cb, ra, rb }'
}
report "download vs curl" 1.3 "$d_ours" "$d_tool" "$d_cpu_ours" "$d_cpu_tool"
report "verify ED vs minisign -V" 1.0 "$v_ours" "$v_tool" "$v_cpu_ours" "$v_cpu_tool"
report "verify Ed vs minisign -V" 1.0 "$l_ours" "$l_tool" "$l_cpu_ours" "$l_cpu_tool"
# The check alone, on bytes already in memory, as the callers use it (its
# CPU time is not taken apart from the read's).
report "ED check step vs minisign -V" 1.0 "$v_step" "$v_tool" "" "$v_cpu_tool"
report "Ed check step vs minisign -V" 1.0 "$l_step" "$l_tool" "" "$l_cpu_tool"
report "fetch+verify vs curl+minisign" - "$f_ours" "$f_tool" "$f_cpu_ours" "$f_cpu_tool"
awk -v r="$rss" 'BEGIN { printf "download peak RSS %.1f MiB (target <= %.1f MiB)\n", r / 1024, 512 + 32 }'
