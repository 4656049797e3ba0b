#!/bin/sh
# Verifying a fetched file against `openssl dgst -sha256` on the same file:
# SIZE_MIB (1024) MiB of random bytes in DIR (default /dev/shm), ROUNDS (3)
# rounds of both taken in turn, every round's wall seconds beside the
# medians and their ratio. Target: ours at most 1.1 × openssl's.
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-file-hash"
dir="${1:-/dev/shm}"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
[ -x "$driver" ] || { echo "$driver is missing: run make bench" >&2; exit 1; }
file=$(mktemp "$dir/corvane-hash-XXXXXX")
ours_runs=$(mktemp)
theirs_runs=$(mktemp)
trap 'rm -f "$file" "$ours_runs" "$theirs_runs"' EXIT INT TERM
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
round=0
while [ $round -lt "$rounds" ]; do
    round=$((round + 1))
    "$driver" "$file" "$digest" >>"$ours_runs"
    s=$(date +%s.%N); openssl dgst -sha256 "$file" >/dev/null; e=$(date +%s.%N)
    echo "$e - $s" | bc -l >>"$theirs_runs"
done
ours=$(median <"$ours_runs")
theirs=$(median <"$theirs_runs")
echo "size_mib=$size_mib rounds=$rounds ours_s=$ours openssl_s=$theirs ratio=$(echo "$ours / $theirs" | bc -l | cut -c1-5)"
echo "ours runs: $(tr '\n' ' ' <"$ours_runs")"
echo "openssl runs: $(tr '\n' ' ' <"$theirs_runs" | sed 's/\([0-9]*\.[0-9][0-9][0-9]\)[0-9]*/\1/g')"
