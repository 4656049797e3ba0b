#!/bin/sh
# The model cache's hash and copy paths against the standard tools, on data
# generated here: a 2 GiB file and a hub repository of a few hundred mixed
# files. Each case runs 3 times; the median is reported with its ratio to the
# tool and the target ratio. Data lives in $SHM_DIR (/dev/shm) and $TMP_DIR
# (/tmp), two file systems, and is removed at the end.
set -eu
driver="${BUILD_DIR:-build}/corvane-cache-copy"
shm_root="${SHM_DIR:-/dev/shm}"
tmp_root="${TMP_DIR:-/tmp}"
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

# Microseconds of one run of the command, output discarded.
run_us() {
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}
# Median of 3 runs; `reset` (a shell command) runs untimed before each.
median_us() {
    reset=$1
    shift
    a=$(sh -c "$reset"; run_us "$@")
    b=$(sh -c "$reset"; run_us "$@")
    c=$(sh -c "$reset"; run_us "$@")
    printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -n | sed -n 2p
}
report() {  # name ours theirs target
    awk -v n="$1" -v o="$2" -v t="$3" -v g="$4" \
        'BEGIN { printf "%-52s %8.3f s vs %8.3f s  ratio %.2f (target <= %s)\n", n, o / 1e6, t / 1e6, o / t, g }'
}

big="$shm/big.bin"
copy="$shm/big.copy"
ours=$(median_us true "$driver" hash "$big")
sha=$(median_us true sha256sum "$big")
ossl=$(median_us true openssl dgst -sha256 "$big")
faster=$sha
[ "$ossl" -lt "$faster" ] && faster=$ossl
report "hash 2 GiB vs sha256sum" "$ours" "$sha" "-"
report "hash 2 GiB vs openssl dgst -sha256" "$ours" "$ossl" "-"
report "hash 2 GiB vs the faster" "$ours" "$faster" 1.1

ours=$(median_us "rm -f '$copy'" "$driver" copy-hash "$big" "$copy")
cp_sha=$(median_us "rm -f '$copy'" sh -c "cp '$big' '$copy' && sha256sum '$copy'")
cp_only=$(median_us "rm -f '$copy'" cp "$big" "$copy")
report "copy_file_resumable hashing vs cp + sha256sum" "$ours" "$cp_sha" 0.7
report "copy_file_resumable hashing vs cp" "$ours" "$cp_only" 1.5
rm -f "$copy"

dest="$tmp/tree"
ours=$(median_us "rm -rf '$dest'" "$driver" link-or-copy "$repo" "$dest")
theirs=$(median_us "rm -rf '$dest'" cp -r "$repo" "$dest")
report "link_or_copy_tree $shm_root -> $tmp_root vs cp -r" "$ours" "$theirs" 1.1

dest="$shm/tree-links"
ours=$(median_us "rm -rf '$dest'" "$driver" link-or-copy "$repo" "$dest")
theirs=$(median_us "rm -rf '$dest'" cp -al "$repo" "$dest")
report "link_or_copy_tree one file system vs cp -al" "$ours" "$theirs" 1.2

dest="$tmp/hub/models--bench--tree"
mkdir -p "$tmp/hub"
ours=$(median_us "rm -rf '$tmp/hub/'*" "$driver" shared-copy "$repo" "$dest")
theirs=$(median_us "rm -rf '$tmp/hub/'*" cp -r "$repo" "$dest")
report "copy_repo_from_shared_cache unlimited vs cp -r" "$ours" "$theirs" 1.1
