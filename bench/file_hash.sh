#!/bin/sh
# Verifying a fetched file against `openssl dgst -sha256` on the same file:
# SIZE_MIB (1024) MiB of random bytes in DIR (default /dev/shm), each tool run
# three times, medians of wall seconds and their ratio. Target: ours at most
# 1.1 × openssl's.
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-file-hash"
dir="${1:-/dev/shm}"
size_mib="${SIZE_MIB:-1024}"
[ -x "$driver" ] || { echo "$driver is missing: run make bench" >&2; exit 1; }
file=$(mktemp "$dir/corvane-hash-XXXXXX")
trap 'rm -f "$file"' EXIT INT TERM
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)

median() { sort -n | sed -n 2p; }
ours=$(for _ in 1 2 3; do "$driver" "$file" "$digest"; done | median)
theirs=$(for _ in 1 2 3; do
    s=$(date +%s.%N); openssl dgst -sha256 "$file" >/dev/null; e=$(date +%s.%N)
    echo "$e - $s" | bc -l
done | median)
echo "size_mib=$size_mib ours_s=$ours openssl_s=$theirs ratio=$(echo "$ours / $theirs" | bc -l | cut -c1-5)"
