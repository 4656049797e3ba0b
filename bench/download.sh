#!/bin/sh
# The model-file download against aria2c and curl on the same machine in the
# same run: nginx on loopback serves random files of SIZES_MIB ("1024 4096")
# MiB with `limit_rate 100m` per connection; each client fetches into
# OUTPUT_DIR (the argument), RUNS (3) times in rounds, and the medians are
# compared:
#   ours, 8 connections, to a verified file (its own digest, or sha256sum
#     when it returned none: a second read, counted)
#   aria2c -x8 -s8 --file-allocation=falloc, then sha256sum
#   aria2c ... --checksum=sha-256=...      (aria2c hashing the file itself)
#   curl -o, then sha256sum
# Targets: ours <= 0.5x aria2c + sha256sum; <= 1.2x the network limit of
# 8 x 100 MiB/s; client CPU s/GiB <= aria2c --checksum's; 0 second reads.
#
# With --one-connection: the verified download over one connection without a
# rate limit (nginx serves without limit_rate), files of SIZES_MIB ("2048")
# MiB, against `openssl dgst -sha256` of the same bytes from SRC_DIR (the
# page cache): the download cannot end before its hash has seen every byte,
# so the hash alone is the bound. Target: ours <= 1.05x openssl's time.
#
# Every run's wall and CPU seconds are printed beside the medians. Needs
# nginx, aria2c, curl, /usr/bin/time and SRC_DIR (/dev/shm) with room for
# the largest file, OUTPUT_DIR with room for one more. Built by make bench.
set -eu
one=0
if [ "${1:-}" = --one-connection ]; then
    one=1
    shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--one-connection] OUTPUT_DIR" >&2; exit 2; }
out_dir=$1
build="${BUILD_DIR:-build}"
driver="$build/corvane-download"
if [ "$one" = 1 ]; then sizes="${SIZES_MIB:-2048}"; else sizes="${SIZES_MIB:-1024 4096}"; fi
runs="${RUNS:-3}"
port="${PORT:-18481}"
[ -x "$driver" ] || { echo "$driver is missing: run make bench" >&2; exit 1; }
if [ "$one" = 1 ]; then tools="nginx curl sha256sum openssl"; else tools="nginx aria2c curl sha256sum"; fi
for tool in $tools; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing" >&2; exit 1; }
mkdir -p "$out_dir"

src=$(mktemp -d "${SRC_DIR:-/dev/shm}/corvane-download-src-XXXXXX")
prefix=$(mktemp -d)
times=$(mktemp)
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$src" "$prefix" "$times" "$out_dir"/bench-*
}
trap cleanup EXIT INT TERM

if [ "$one" = 1 ]; then rate_limit=; else rate_limit="limit_rate 100m;"; fi
cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 512; }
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
        root $src;
        location / { $rate_limit }
    }
}
EOF
nginx -p "$prefix/" -c "$prefix/nginx.conf" &
nginx_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "nginx did not start:" >&2; cat "$prefix/error.log" >&2; exit 1; }
    sleep 0.05
done

# "wall cpu" of one command (user + system), its output discarded.
measure() {
    /usr/bin/time -f "%e %U %S" -o "$times" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$times"
}
# The sum of two "wall cpu" pairs.
add() { echo "$1 $2 $3 $4" | awk '{ printf "%.3f %.3f\n", $1 + $3, $2 + $4 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
check() {
    [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ] || { echo "wrong content from $3" >&2; exit 1; }
}

# One download by our driver over $1 connections into $dest, checked against
# $want and appended to $prefix/ours. A driver that could not hash the bytes
# as they arrived ("none") pays for reading them again: counted in
# second_reads and added to its time.
run_ours() {
    rm -f "$dest"
    /usr/bin/time -f "%e %U %S" -o "$times" "$driver" --connections "$1" "$url" "$dest" "$bytes" >"$prefix/line"
    ours=$(awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$times")
    got=$(awk '{ print $3 }' "$prefix/line")
    if [ "$got" != "$want" ]; then
        [ "$got" = none ] || { echo "our digest differs from the file's" >&2; exit 1; }
        second_reads=$((second_reads + 1))
        ours=$(add $ours $(measure sha256sum "$dest"))
    fi
    check "$dest" "$want" ours
    echo "$ours" >>"$prefix/ours"
}

# Every run's "wall cpu" pairs of a client, one per line, as "w/c w/c ...".
raw() { awk '{ printf "%s%s/%s", (NR > 1 ? " " : ""), $1, $2 }' "$1"; }

if [ "$one" = 1 ]; then
    printf '%-6s %-24s %8s %8s %8s  %s\n' "MiB" "client" "wall_s" "cpu_s" "ratio" "runs (wall/cpu s)"
    for mib in $sizes; do
        bytes=$((mib * 1024 * 1024))
        name="f$mib"
        head -c "$bytes" /dev/urandom >"$src/$name"
        want=$(sha256sum "$src/$name" | cut -d' ' -f1)
        url="http://127.0.0.1:$port/$name"
        dest="$out_dir/bench-$name"
        : >"$prefix/ours" ; : >"$prefix/openssl"
        second_reads=0
        run=0
        while [ $run -lt "$runs" ]; do
            run=$((run + 1))
            run_ours 1
            rm -f "$dest"
            measure openssl dgst -sha256 "$src/$name" >>"$prefix/openssl"
        done
        rm -f "$src/$name"
        hash_w=$(cut -d' ' -f1 "$prefix/openssl" | median)
        for client in ours openssl; do
            w=$(cut -d' ' -f1 "$prefix/$client" | median)
            c=$(cut -d' ' -f2 "$prefix/$client" | median)
            case $client in
                ours) label="ours (1 connection)"; ratio=$(echo "$w / $hash_w" | bc -l); note="x openssl (target <= 1.05)" ;;
                openssl) label="openssl dgst -sha256"; ratio=1; note="" ;;
            esac
            printf '%-6s %-24s %8.2f %8.2f %8.3f  %s %s\n' "$mib" "$label" "$w" "$c" "$ratio" "$(raw "$prefix/$client")" "$note"
        done
        printf '%-6s rounds %d; second reads by ours: %d (target 0)\n' "$mib" "$runs" "$second_reads"
    done
    exit 0
fi

printf '%-6s %-28s %9s %9s %9s\n' "MiB" "client" "wall_s" "cpu_s/GiB" "ratio"
for mib in $sizes; do
    bytes=$((mib * 1024 * 1024))
    name="f$mib"
    head -c "$bytes" /dev/urandom >"$src/$name"
    want=$(sha256sum "$src/$name" | cut -d' ' -f1)
    url="http://127.0.0.1:$port/$name"
    dest="$out_dir/bench-$name"
    : >"$prefix/ours" ; : >"$prefix/aria" ; : >"$prefix/aria_ck" ; : >"$prefix/curl"
    second_reads=0
    run=0
    while [ $run -lt "$runs" ]; do
        run=$((run + 1))
        run_ours 8

        rm -f "$dest"
        a=$(measure aria2c -q -x8 -s8 --file-allocation=falloc --allow-overwrite=true -d "$out_dir" -o "bench-$name" "$url")
        echo "$(add $a $(measure sha256sum "$dest"))" >>"$prefix/aria"
        check "$dest" "$want" aria2c

        rm -f "$dest"
        echo "$(measure aria2c -q -x8 -s8 --file-allocation=falloc --allow-overwrite=true \
            --checksum=sha-256="$want" -d "$out_dir" -o "bench-$name" "$url")" >>"$prefix/aria_ck"
        check "$dest" "$want" "aria2c --checksum"

        rm -f "$dest"
        c=$(measure curl -s -o "$dest" "$url")
        echo "$(add $c $(measure sha256sum "$dest"))" >>"$prefix/curl"
        check "$dest" "$want" curl
    done
    rm -f "$dest" "$src/$name"
    limit=$(echo "$mib / 800" | bc -l)
    ours_w=$(cut -d' ' -f1 "$prefix/ours" | median)
    for client in ours aria aria_ck curl; do
        w=$(cut -d' ' -f1 "$prefix/$client" | median)
        c=$(cut -d' ' -f2 "$prefix/$client" | median)
        case $client in
            ours) label="ours (8 connections)"; ratio=$(echo "$w / $limit" | bc -l); note="x network limit (target <= 1.2)" ;;
            aria) label="aria2c + sha256sum"; ratio=$(echo "$ours_w / $w" | bc -l); note="ours/this (target <= 0.5)" ;;
            aria_ck) label="aria2c --checksum"; ratio=$(echo "$ours_w / $w" | bc -l); note="ours/this" ;;
            curl) label="curl + sha256sum"; ratio=$(echo "$ours_w / $w" | bc -l); note="ours/this" ;;
        esac
        printf '%-6s %-28s %9.2f %9.2f %9.3f  %s\n' "$mib" "$label" "$w" "$(echo "$c * 1024 / $mib" | bc -l)" "$ratio" "$note"
        printf '%-6s %-28s runs (wall/cpu s): %s\n' "" "" "$(raw "$prefix/$client")"
    done
    printf '%-6s network limit %.2f s; rounds %d; second reads by ours: %d (target 0)\n' "$mib" "$limit" "$runs" "$second_reads"
done
