#!/bin/sh
# Model staging from another cache disk of this node, with verification,
# against the standard pipelines that do the same work: `cp -al` +
# `sha256sum` on one file system, `cp -r` + `sha256sum` across two. One run
# each, wall and CPU seconds and their ratios (target <= 1.1x).
#
# The model is a hub repository (blobs, snapshot links) of SIZE_GIB GiB
# (default 4): two files of 3/8 of it each and 2,000 small files sharing the
# last quarter. The other disk lies in $TMP_DIR (/tmp) for the one-file-system
# case and in $SHM_DIR (/dev/shm) for the other; the cache is in $TMP_DIR.
# Data is removed at the end.
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-stage-local"
shm_root="${SHM_DIR:-/dev/shm}"
tmp_root="${TMP_DIR:-/tmp}"
size_gib="${SIZE_GIB:-4}"
small_files=2000
if [ ! -x "$driver" ]; then
    echo "$driver is missing: run make bench (or cmake --build $build --target corvane-stage-local)" >&2
    exit 1
fi
for tool in sha256sum cp /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
avail_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
need_kib=$((size_gib * 1024 * 1024 + 512 * 1024))
if [ "$(avail_kib "$shm_root")" -lt "$need_kib" ] || [ "$(avail_kib "$tmp_root")" -lt $((3 * need_kib)) ]; then
    echo "needs $size_gib GiB (and a little) free in $shm_root and three times that in $tmp_root" >&2
    exit 1
fi
shm=$(mktemp -d "$shm_root/corvane-bench-XXXXXX")
tmp=$(mktemp -d "$tmp_root/corvane-bench-XXXXXX")
trap 'rm -rf "$shm" "$tmp"' EXIT INT TERM

repo_id=bench/stage
folder=models--bench--stage
revision=0123456789abcdef0123456789abcdef01234567
big=$((size_gib * 1024 * 1024 * 1024 * 3 / 8))
small=$((size_gib * 1024 * 1024 * 1024 / 4 / small_files))

# One repository under $1/hub.
make_repo() {
    repo="$1/hub/$folder"
    mkdir -p "$repo/refs" "$repo/blobs" "$repo/snapshots/$revision/shards"
    printf %s "$revision" >"$repo/refs/main"
    for i in 1 2; do
        head -c "$big" /dev/urandom >"$repo/blobs/big$i"
        ln -s "../../blobs/big$i" "$repo/snapshots/$revision/model-0000$i.safetensors"
    done
    i=0
    while [ $i -lt $small_files ]; do
        head -c "$small" /dev/urandom >"$repo/blobs/small$i"
        ln -s "../../../blobs/small$i" "$repo/snapshots/$revision/shards/part$i"
        i=$((i + 1))
    done
}

echo "generating $size_gib GiB in $tmp_root and $shm_root"
make_repo "$tmp/other"
make_repo "$shm/other"
"$driver" manifest "$tmp/other/hub/$folder/snapshots/$revision" >"$tmp/weights-same.json"
"$driver" manifest "$shm/other/hub/$folder/snapshots/$revision" >"$tmp/weights-across.json"
mkdir -p "$tmp/work"

# "wall user system" seconds of one command text, output discarded.
measure() {
    /usr/bin/time -f "%e %U %S" -o "$tmp/time" sh -c "$1" >/dev/null
    cat "$tmp/time"
}
report() {  # name "ours: wall user sys" "theirs: wall user sys"
    echo "$2 $3" | awk -v n="$1" '{
        ow = $1; oc = $2 + $3; tw = $4; tc = $5 + $6;
        printf "%-44s wall %7.2f s vs %7.2f s ratio %.2f | cpu %7.2f s vs %7.2f s ratio %.2f (target <= 1.1)\n",
               n, ow, tw, (tw > 0 ? ow / tw : 0), oc, tc, (tc > 0 ? oc / tc : 0) }'
}

primary="$tmp/primary"
pipeline_dest="$tmp/pipeline"
reset() { rm -rf "$primary" "$pipeline_dest" "$tmp/work/data" && mkdir -p "$primary" && sync; }

# One file system: hard links, then every byte hashed.
reset
ours=$(measure "'$driver' stage '$tmp/work' '$tmp/other' '$primary' $repo_id $revision '$tmp/weights-same.json'")
reset
theirs=$(measure "cp -al '$tmp/other/hub/$folder' '$pipeline_dest' && sha256sum '$pipeline_dest'/blobs/*")
report "stage_model, one file system vs cp -al" "$ours" "$theirs"

# Across: /dev/shm into /tmp, bytes copied, then hashed.
reset
ours=$(measure "'$driver' stage '$tmp/work' '$shm/other' '$primary' $repo_id $revision '$tmp/weights-across.json'")
reset
theirs=$(measure "cp -r '$shm/other/hub/$folder' '$pipeline_dest' && sha256sum '$pipeline_dest'/blobs/*")
report "stage_model, $shm_root -> $tmp_root vs cp -r" "$ours" "$theirs"
echo "rounds: 1 (one run of each)"
