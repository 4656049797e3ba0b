#!/bin/sh
# Staging from a per-file source plan against standard tools on the same
# machine in the same run. The model: BIG_COUNT (2) files of BIG_MIB (2048)
# MiB and SMALL_COUNT (200) of SMALL_MIB (4) MiB of random bytes.
#   peer/upstream: nginx on loopback with `limit_rate 100m` per connection;
#     ours (3 files at a time, 8 connections, verified) vs
#     aria2c -j3 -x8 -s8 --file-allocation=falloc -i list, then sha256sum -c
#   mounted origin: ours with every file from the origin (copied, hashed) vs
#     cp of the snapshot, then sha256sum -c
# Targets: ours <= 0.8x the tool's time in both. Each is run once; the
# output is removed between runs. Needs nginx, aria2c, curl, /usr/bin/time,
# SRC_DIR (/dev/shm) with room for the model and OUTPUT_DIR (the argument)
# with room for one more copy. Built by make bench.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 OUTPUT_DIR" >&2; exit 2; }
out_dir=$1
build="${BUILD_DIR:-build}"
driver="$build/corvane-stage-plan"
big_count="${BIG_COUNT:-2}"
big_mib="${BIG_MIB:-2048}"
small_count="${SMALL_COUNT:-200}"
small_mib="${SMALL_MIB:-4}"
port="${PORT:-18482}"
[ -x "$driver" ] || { echo "$driver is missing: run make bench" >&2; exit 1; }
for tool in nginx aria2c curl sha256sum; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing" >&2; exit 1; }
mkdir -p "$out_dir"

rev=0123456789abcdef0123456789abcdef01234567
folder=models--bench--plan
src=$(mktemp -d "${SRC_DIR:-/dev/shm}/corvane-plan-src-XXXXXX")
snap="$src/hub/$folder/snapshots/$rev"
mkdir -p "$snap"
prefix=$(mktemp -d)
times=$(mktemp)
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$src" "$prefix" "$times" "$out_dir"/bench-plan-*
}
trap cleanup EXIT INT TERM

echo "making $big_count x $big_mib MiB + $small_count x $small_mib MiB" >&2
i=0
while [ $i -lt "$big_count" ]; do
    head -c $((big_mib * 1048576)) /dev/urandom >"$snap/big-$i.safetensors"
    i=$((i + 1))
done
i=0
while [ $i -lt "$small_count" ]; do
    head -c $((small_mib * 1048576)) /dev/urandom >"$snap/small-$i.bin"
    i=$((i + 1))
done
(cd "$snap" && sha256sum -- *) >"$prefix/sums"

cat >"$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $prefix/client;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        root $snap;
        location / { limit_rate 100m; }
    }
}
CONF
nginx -p "$prefix/" -c "$prefix/nginx.conf" &
nginx_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "nginx did not start:" >&2; cat "$prefix/error.log" >&2; exit 1; }
    sleep 0.05
done

# The plan with one kind of source for every file: "upstream" or "origin".
write_plan() {
    kind=$1
    {
        printf '{"repo":"bench/plan","revision":"%s","files":[' "$rev"
        sep=
        while read -r sum name; do
            size=$(stat -c %s "$snap/$name")
            if [ "$kind" = origin ]; then
                source='{"kind":"origin"}'
            else
                source=$(printf '{"kind":"upstream","url":"http://127.0.0.1:%s/%s"}' "$port" "$name")
            fi
            printf '%s{"relPath":"%s","sizeBytes":%s,"integrity":{"algorithm":"sha256","digest":"%s"},"sources":[%s]}' \
                "$sep" "$name" "$size" "$sum" "$source"
            sep=,
        done <"$prefix/sums"
        printf ']}'
    } >"$prefix/plan-$kind.json"
}
write_plan upstream
write_plan origin
awk -v port="$port" '{ printf "http://127.0.0.1:%s/%s\n", port, $2 }' "$prefix/sums" >"$prefix/aria2.list"

# Wall seconds of one command, its output discarded.
measure() {
    /usr/bin/time -f "%e" -o "$times" "$@" >/dev/null 2>"$prefix/last.err" || {
        echo "failed: $*" >&2
        cat "$prefix/last.err" >&2
        exit 1
    }
    cat "$times"
}
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }

work="$out_dir/bench-plan-ours"
sync
ours_net=$(measure "$driver" "$work" "$prefix/plan-upstream.json")
rm -rf "$work"

work="$out_dir/bench-plan-aria2"
mkdir -p "$work"
sync
aria_fetch=$(measure aria2c -q -j3 -x8 -s8 --file-allocation=falloc -d "$work" -i "$prefix/aria2.list")
aria_hash=$(cd "$work" && measure sha256sum -c --quiet "$prefix/sums")
aria_total=$(echo "$aria_fetch $aria_hash" | awk '{ printf "%.2f", $1 + $2 }')
rm -rf "$work"

work="$out_dir/bench-plan-origin"
sync
ours_origin=$(measure "$driver" "$work" "$prefix/plan-origin.json" "$src")
rm -rf "$work"

work="$out_dir/bench-plan-cp"
mkdir -p "$work"
sync
cp_copy=$(measure cp -r "$snap/." "$work/")
cp_hash=$(cd "$work" && measure sha256sum -c --quiet "$prefix/sums")
cp_total=$(echo "$cp_copy $cp_hash" | awk '{ printf "%.2f", $1 + $2 }')
rm -rf "$work"

echo "peer/upstream plan:  ours ${ours_net}s, aria2c ${aria_fetch}s + sha256sum ${aria_hash}s = ${aria_total}s, ratio $(ratio "$ours_net" "$aria_total") (target <= 0.8)"
echo "mounted origin plan: ours ${ours_origin}s, cp ${cp_copy}s + sha256sum ${cp_hash}s = ${cp_total}s, ratio $(ratio "$ours_origin" "$cp_total") (target <= 0.8)"
echo "rounds: 1 (one run of each)"
