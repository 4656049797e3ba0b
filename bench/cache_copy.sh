#!/bin/sh
# The model cache's hash and copy paths against the standard tools, on data
# generated here: a 2 GiB file and a hub repository of a few hundred mixed
# files. Each command runs $ROUNDS (3) times, in rounds with the tools it is
# compared with; the median is reported with its ratio to the tool and the
# target ratio, and every run's time beside it. The driver is taken from
# $BUILD_DIR (build). Data lives in $SHM_DIR (/dev/shm) and $TMP_DIR (/tmp),
# two file systems, and is removed at the end.
set -eu
driver="${BUILD_DIR:-build}/corvane-cache-copy"
shm_root="${SHM_DIR:-/dev/shm}"
tmp_root="${TMP_DIR:-/tmp}"
rounds="${ROUNDS:-3}"
if [ ! -x "$driver" ]; then
    echo "$driver is missing: run make bench" >&2
    exit 1
fi
for tool in sha256sum openssl cp; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
avail_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
# The 2 GiB file and its copy, plus the tree and its links, on one side; the
# tree's copies on the other.
if [ "$(avail_kib "$shm_root")" -lt $((6 * 1024 * 1024)) ] || [ "$(avail_kib "$tmp_root")" -lt $((2 * 1024 * 1024)) ]; then
    echo "needs 6 GiB free in $shm_root and 2 GiB in $tmp_root" >&2
    exit 1
fi
shm=$(mktemp -d "$shm_root/corvane-bench-XXXXXX")
tmp=$(mktemp -d "$tmp_root/corvane-bench-XXXXXX")
trap 'rm -rf "$shm" "$tmp"' EXIT INT TERM

echo "generating data in $shm"
head -c $((2 * 1024 * 1024 * 1024)) /dev/urandom >"$shm/big.bin"
revision=0123456789abcdef0123456789abcdef01234567
repo="$shm/hub/models--bench--tree"
mkdir -p "$repo/refs" "$repo/blobs" "$repo/snapshots/$revision/shards"
printf %s "$revision" >"$repo/refs/main"
i=0
while [ $i -lt 300 ]; do
    case $((i % 5)) in
        0) size=200 ;;
        1) size=4096 ;;
        2) size=65536 ;;
        3) size=1048576 ;;
        *) size=$((3 * 1048576 + 5)) ;;
    esac
    head -c $size /dev/urandom >"$repo/blobs/blob$i"
    if [ $((i % 3)) -eq 0 ]; then
        ln -s "../../../blobs/blob$i" "$repo/snapshots/$revision/shards/file$i"
    else
        head -c $((size / 2 + 1)) /dev/urandom >"$repo/snapshots/$revision/shards/plain$i"
    fi
    i=$((i + 1))
done
: >"$repo/snapshots/$revision/empty.txt"

# Microseconds of one run of a command text, output discarded.
run_us() {
    start=$(date +%s%N)
    eval "$1" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}
# Median of $rounds runs of each command text, taken in rounds that run
# every command once, so that ours and the tools see the same load on this
# shared machine (and the same write-back left by earlier runs); `reset` (a
# shell command) runs untimed before each run. Sets m1, m2, ... to the
# medians and r1, r2, ... to every run's time in the order taken.
medians_us() {
    reset=$1
    shift
    : >"$times"
    round=0
    while [ $round -lt "$rounds" ]; do
        round=$((round + 1))
        i=0
        for cmd in "$@"; do
            i=$((i + 1))
            sh -c "$reset"
            echo "$i $(run_us "$cmd")" >>"$times"
        done
    done
    i=0
    for cmd in "$@"; do
        i=$((i + 1))
        eval "m$i=$(awk -v i=$i '$1 == i { print $2 }' "$times" | median)"
        eval "r$i=\"$(awk -v i=$i '$1 == i { print $2 }' "$times" | tr '\n' ' ')\""
    done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # name ours theirs target ours-runs theirs-runs
    awk -v n="$1" -v o="$2" -v t="$3" -v g="$4" -v ro="$5" -v rt="$6" 'BEGIN {
        printf "%-52s %8.4f s vs %8.4f s  ratio %.2f (target <= %s)\n", n, o / 1e6, t / 1e6, o / t, g
        printf "    runs, s: ours [%s] theirs [%s]\n", seconds(ro), seconds(rt)
    }
    function seconds(list,   k, n, part, out) {
        n = split(list, part, " ")
        for (k = 1; k <= n; k++) out = out (k > 1 ? " " : "") sprintf("%.4f", part[k] / 1e6)
        return out
    }'
}

times="$shm/times"
big="$shm/big.bin"
copy="$shm/big.copy"
echo "medians of $rounds runs in rounds with the tools"
medians_us true "'$driver' hash '$big'" "sha256sum '$big'" "openssl dgst -sha256 '$big'"
ours=$m1 sha=$m2 ossl=$m3
faster=$sha faster_runs=$r2
[ "$ossl" -lt "$faster" ] && faster=$ossl faster_runs=$r3
report "hash 2 GiB vs sha256sum" "$ours" "$sha" "-" "$r1" "$r2"
report "hash 2 GiB vs openssl dgst -sha256" "$ours" "$ossl" "-" "$r1" "$r3"
report "hash 2 GiB vs the faster" "$ours" "$faster" 1.1 "$r1" "$faster_runs"

medians_us "rm -f '$copy'" "'$driver' copy-hash '$big' '$copy'" "cp '$big' '$copy' && sha256sum '$copy'" \
    "cp '$big' '$copy'"
report "copy_file_resumable hashing vs cp + sha256sum" "$m1" "$m2" 0.7 "$r1" "$r2"
report "copy_file_resumable hashing vs cp" "$m1" "$m3" 1.5 "$r1" "$r3"
rm -f "$copy"

# Copies into /tmp start with its earlier writes flushed, so no run pays for
# the write-back of the one before.
dest="$tmp/tree"
medians_us "rm -rf '$dest' && sync" "'$driver' link-or-copy '$repo' '$dest'" "cp -r '$repo' '$dest'"
report "link_or_copy_tree $shm_root -> $tmp_root vs cp -r" "$m1" "$m2" 1.1 "$r1" "$r2"

# The tree of links takes a few milliseconds, as long as starting the driver
# (it loads a dozen shared libraries): beside the process's wall time, the
# copy's own as the driver measures it, which is what the daemon pays.
dest="$shm/tree-links"
own="$shm/own"
: >"$own"
medians_us "rm -rf '$dest'" "'$driver' link-or-copy '$repo' '$dest' >>'$own'" "cp -al '$repo' '$dest'"
report "link_or_copy_tree one file system vs cp -al" "$m1" "$m2" 1.0 "$r1" "$r2"
if [ -s "$own" ]; then
    own_us=$(awk '{ printf "%d\n", $1 * 1e6 }' "$own")
    report "  the copy's own time vs cp -al" "$(echo "$own_us" | median)" "$m2" 1.0 "$(echo "$own_us" | tr '\n' ' ')" \
        "$r2"
fi

dest="$tmp/hub/models--bench--tree"
mkdir -p "$tmp/hub"
medians_us "rm -rf '$tmp/hub/'* && sync" "'$driver' shared-copy '$repo' '$dest'" "cp -r '$repo' '$dest'"
report "copy_repo_from_shared_cache unlimited vs cp -r" "$m1" "$m2" 1.1 "$r1" "$r2"
