#!/bin/sh
# "cmd:describe_model_files" on a 4 GiB hub snapshot (two large files and
# 500 small ones, snapshot links into blobs), the data in the page cache:
# the first description (every file hashed) against `openssl dgst -sha256`
# and `sha256sum` over the same files (target <= 1.1x openssl), and the
# second (the verification marker's shortcut: sizes and times only) against
# `find -L -printf '%s %T@\n'` over the snapshot (target <= 1.5x). Median of
# ROUNDS (3) runs taken in rounds with the tools, every run's time printed
# beside it; ratios of wall times. The description's time is the command's
# own as the driver measures it (the daemon runs it without starting a
# process); the tools' include theirs. The driver is taken from $BUILD_DIR
# (build). Needs 4.5 GiB free in $TMP_DIR (/tmp); the data is removed at the
# end.
set -eu
driver="${BUILD_DIR:-build}/corvane-describe"
tmp_root="${TMP_DIR:-/tmp}"
rounds="${ROUNDS:-3}"
small_files=500
small_kib=512
if [ ! -x "$driver" ]; then
    echo "$driver is missing: run make bench (or cmake --build build --target corvane-describe)" >&2
    exit 1
fi
for tool in openssl sha256sum find; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
if [ "$(df -Pk "$tmp_root" | awk 'NR == 2 { print $4 }')" -lt $((4 * 1024 * 1024 + 512 * 1024)) ]; then
    echo "needs 4.5 GiB free in $tmp_root" >&2
    exit 1
fi
tmp=$(mktemp -d "$tmp_root/corvane-bench-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

repo_id=bench/describe
revision=0123456789abcdef0123456789abcdef01234567
repo="$tmp/cache/hub/models--bench--describe"
snapshot="$repo/snapshots/$revision"
big_kib=$(((4 * 1024 * 1024 - small_files * small_kib) / 2))
mkdir -p "$repo/refs" "$repo/blobs" "$snapshot/shards" "$tmp/work"
printf %s "$revision" >"$repo/refs/main"
echo "generating 4 GiB in $tmp_root"
for i in 1 2; do
    head -c "$((big_kib * 1024))" /dev/urandom >"$repo/blobs/big$i"
    ln -s "../../blobs/big$i" "$snapshot/model-0000$i-of-00002.safetensors"
done
i=0
while [ $i -lt $small_files ]; do
    head -c "$((small_kib * 1024))" /dev/urandom >"$repo/blobs/small$i"
    ln -s "../../../blobs/small$i" "$snapshot/shards/part$i"
    i=$((i + 1))
done
cat "$repo"/blobs/* >/dev/null

# Wall seconds of one command text, output discarded.
wall() {
    start=$(date +%s.%N)
    sh -c "$1" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Every run's seconds of one file, in the order they were taken.
runs() { awk '{ printf "%s%.4f", (NR > 1 ? " " : ""), $1 }' "$1"; }

files="$snapshot/model-0000*-of-00002.safetensors $snapshot/shards/*"
marker="$repo/snapshots/$revision.crvn.manifest.ok"
describe="$driver $tmp/work $tmp/cache $repo_id $revision"
: >"$tmp/first"; : >"$tmp/openssl"; : >"$tmp/sha256sum"; : >"$tmp/second"; : >"$tmp/find"
r=0
while [ $r -lt "$rounds" ]; do
    rm -f "$marker"
    $describe 2>/dev/null >>"$tmp/first"
    [ -f "$marker" ] || { echo "the description wrote no marker" >&2; exit 1; }
    wall "openssl dgst -sha256 $files" >>"$tmp/openssl"
    wall "sha256sum $files" >>"$tmp/sha256sum"
    $describe 2>/dev/null >>"$tmp/second"
    wall "find -L $snapshot -type f -printf '%s %T@\n'" >>"$tmp/find"
    r=$((r + 1))
done
first=$(median <"$tmp/first"); ossl=$(median <"$tmp/openssl"); sums=$(median <"$tmp/sha256sum")
second=$(median <"$tmp/second"); listing=$(median <"$tmp/find")
echo "medians of $rounds rounds, seconds; every run in the order taken in brackets"
for name in first openssl sha256sum second find; do
    printf '%-10s %.4f  [%s]\n' "$name" "$(median <"$tmp/$name")" "$(runs "$tmp/$name")"
done
awk -v f="$first" -v o="$ossl" -v s="$sums" -v m="$second" -v l="$listing" 'BEGIN {
    printf "first description vs openssl dgst -sha256   ratio %.2f (target <= 1.1)\n", f / o
    printf "first description vs sha256sum              ratio %.2f\n", f / s
    printf "marker shortcut vs find -printf            ratio %.2f (target <= 1.5)\n", m / l
}'
