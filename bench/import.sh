#!/bin/sh
# Model import against plain copies, through the import driver:
#   copy import vs `cp -r` on one file system, and from /dev/shm to /tmp;
#   link import vs `cp -al`;
#   a raw folder: the content proof vs `sha256sum` of every file, the private
#   copy import vs `sha256sum` + `cp -r`, the private link import vs
#   `sha256sum` + `cp -al`.
# Each copy is removed once timed, so the work folder needs room for the
# sources and one copy. Wall and CPU (user + system) time of each, and their ratios (targets: copy
# at most 1.1x, link at most 1.2x). The import is timed alone, as the command
# runs after a probe: its request is made first, untimed (the probe's own time
# is printed). An import makes what it published durable before it names the
# revision, which cp does not do, so each baseline is also timed followed by
# `sync -f` of the destination's file system.
# The /dev/shm source is declared the shared origin (CRVN_MODELS_SHARED_PATH):
# the import refuses folders outside the browse scope and the cache roots,
# and /dev lies outside the scope.
#
#   bench/import.sh [build-dir]
#   BLOB_MIB=1536 SMALL_FILES=2000 SNAPSHOT_FILES=10000 WORK=/tmp bench/import.sh
set -eu
BUILD=${1:-build}
DRIVER=$(realpath "$BUILD/corvane_import_driver")
BLOB_MIB=${BLOB_MIB:-1536}
SMALL_FILES=${SMALL_FILES:-2000}
SNAPSHOT_FILES=${SNAPSHOT_FILES:-10000}
RAW_MIB=${RAW_MIB:-2048}
WORK=${WORK:-/tmp}
SHM=${SHM:-/dev/shm}
REV=0123456789abcdef0123456789abcdef01234567

run_dir=$(mktemp -d "$WORK/corvane-import-bench.XXXXXX")
shm_dir=""
cleanup() { rm -rf "$run_dir"; [ -n "$shm_dir" ] && rm -rf "$shm_dir"; }
trap cleanup EXIT

# make_repo <parent> <name> <blobs> <blob MiB> <small files>: a hub repository
# with its snapshot linking into blobs.
make_repo() {
    repo="$1/hub/models--bench--$2"
    mkdir -p "$repo/refs" "$repo/blobs" "$repo/snapshots/$REV/small"
    printf '%s' "$REV" >"$repo/refs/main"
    i=0
    while [ "$i" -lt "$3" ]; do
        head -c "$(($4 * 1048576))" /dev/urandom >"$repo/blobs/big$i"
        ln -s "../../blobs/big$i" "$repo/snapshots/$REV/model-$i.safetensors"
        i=$((i + 1))
    done
    i=0
    while [ "$i" -lt "$5" ]; do
        printf 'small file %d\n' "$i" >"$repo/blobs/s$i"
        ln -s "../../../blobs/s$i" "$repo/snapshots/$REV/small/f$i.txt"
        i=$((i + 1))
    done
    echo "$repo"
}

# timed <label> <command...>: prints "label wall cpu" in seconds.
timed() {
    label=$1
    shift
    sync
    /usr/bin/time -f "$label %e %U %S" -o "$run_dir/time" "$@" >"$run_dir/out" 2>"$run_dir/err" || {
        cat "$run_dir/out" "$run_dir/err" >&2
        exit 1
    }
    awk '{ printf "%s %.2f %.2f\n", $1, $2, $3 + $4 }' "$run_dir/time"
}

# The import just timed must have published everything.
completed() { grep -q '"status":"completed"' "$run_dir/out" || { cat "$run_dir/out" >&2; exit 1; }; }

# request <source> <mode> <cache> [origin]: makes the import request for the
# source and prints the driver's command line that runs it; the probe's time
# is kept for compare.
request() {
    mkdir -p "$3"
    req="$3.request.json"
    env CRVN_CACHE_HOST_PATH="$3" CRVN_MANIFEST_PATH="$run_dir/none.json" CRVN_MODELS_SHARED_PATH="${4:-}" \
        /usr/bin/time -f "%e" -o "$run_dir/probe" "$DRIVER" payload "$1" "$2" >"$req" || { cat "$req" >&2; exit 1; }
    echo env CRVN_CACHE_HOST_PATH="$3" CRVN_MANIFEST_PATH="$run_dir/none.json" CRVN_MODELS_SHARED_PATH="${4:-}" \
        "$DRIVER" import "$req"
}

ratio() {  # ratio <worker line> <baseline line> <target>
    echo "$1 $2" | awk -v t="$3" '{ w = ($5 > 0 ? $2 / $5 : 0); c = ($6 > 0 ? $3 / $6 : 0);
        printf "  %s vs %s: wall %.2fs / %.2fs = %.2fx, cpu %.2fs / %.2fs = %.2fx (target <= %sx)\n",
               $1, $4, $2, $5, w, $3, $6, c, t }'
}

# compare <worker line> <baseline> <baseline + sync> <target>
compare() {
    ratio "$1" "$2" "$4"
    ratio "$1" "$3" "$4"
    echo "  (the probe before the import: $(cat "$run_dir/probe") s)"
}

echo "blobs: 2 x $BLOB_MIB MiB, $SMALL_FILES small files; snapshot of $SNAPSHOT_FILES files"
big=$(make_repo "$run_dir/src" big 2 "$BLOB_MIB" "$SMALL_FILES")
many=$(make_repo "$run_dir/src" many 0 0 "$SNAPSHOT_FILES")

echo "copy, one file system:"
cmd=$(request "$big" copy "$run_dir/cache1")
a=$(timed import-copy $cmd)
completed
rm -rf "$run_dir/cache1"
b=$(timed cp-r cp -rL "$big/snapshots/$REV" "$run_dir/cp1")
rm -rf "$run_dir/cp1"
c=$(timed cp-r+sync sh -c 'cp -rL "$1" "$2" && sync -f "$2"' - "$big/snapshots/$REV" "$run_dir/cp1s")
rm -rf "$run_dir/cp1s"
compare "$a" "$b" "$c" 1.1
cmd=$(request "$many" copy "$run_dir/cache2")
a=$(timed import-copy-many $cmd)
completed
b=$(timed cp-r-many cp -rL "$many/snapshots/$REV" "$run_dir/cp2")
c=$(timed cp-r-many+sync sh -c 'cp -rL "$1" "$2" && sync -f "$2"' - "$many/snapshots/$REV" "$run_dir/cp2s")
compare "$a" "$b" "$c" 1.1
rm -rf "$run_dir/cache2" "$run_dir/cp2" "$run_dir/cp2s"

echo "link:"
cmd=$(request "$big" link "$run_dir/cache3")
a=$(timed import-link $cmd)
completed
b=$(timed cp-al cp -al "$big" "$run_dir/cpal1")
c=$(timed cp-al+sync sh -c 'cp -al "$1" "$2" && sync -f "$2"' - "$big" "$run_dir/cpal1s")
compare "$a" "$b" "$c" 1.2
cmd=$(request "$many" link "$run_dir/cache4")
a=$(timed import-link-many $cmd)
completed
b=$(timed cp-al-many cp -al "$many" "$run_dir/cpal2")
c=$(timed cp-al-many+sync sh -c 'cp -al "$1" "$2" && sync -f "$2"' - "$many" "$run_dir/cpal2s")
compare "$a" "$b" "$c" 1.2
rm -rf "$run_dir/cache3" "$run_dir/cpal1" "$run_dir/cpal1s" "$run_dir/cache4" "$run_dir/cpal2" "$run_dir/cpal2s"

if [ -d "$SHM" ]; then
    echo "copy, $SHM to $WORK:"
    shm_dir=$(mktemp -d "$SHM/corvane-import-bench.XXXXXX")
    rm -rf "$many" "$big"
    big=$(make_repo "$shm_dir/src" big 2 "$BLOB_MIB" "$SMALL_FILES")
    cmd=$(request "$big" copy "$run_dir/cache5" "$shm_dir/src")
    a=$(timed import-copy-shm $cmd)
    completed
    rm -rf "$run_dir/cache5"
    b=$(timed cp-r-shm cp -rL "$big/snapshots/$REV" "$run_dir/cp5")
    rm -rf "$run_dir/cp5"
    c=$(timed cp-r-shm+sync sh -c 'cp -rL "$1" "$2" && sync -f "$2"' - "$big/snapshots/$REV" "$run_dir/cp5s")
    compare "$a" "$b" "$c" 1.1
fi

echo "raw folder (private model), $WORK:"
raw="$run_dir/raw/bench-raw"
mkdir -p "$raw/small"
i=0
while [ "$i" -lt 2 ]; do
    head -c "$((RAW_MIB * 1048576))" /dev/urandom >"$raw/model-$i.safetensors"
    i=$((i + 1))
done
i=0
while [ "$i" -lt "$SMALL_FILES" ]; do
    printf 'small file %d\n' "$i" >"$raw/small/f$i.txt"
    i=$((i + 1))
done
a=$(timed hash-private "$DRIVER" hash "$raw")
b=$(timed sha256sum sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null")
ratio "$a" "$b" 1.1
cmd=$(request "$raw" copy "$run_dir/cache6")
a=$(timed import-private-copy $cmd)
completed
b=$(timed sha-cp-r sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null && cp -r '$raw' '$run_dir/cp6'")
ratio "$a" "$b" 1.1
cmd=$(request "$raw" link "$run_dir/cache7")
a=$(timed import-private-link $cmd)
completed
b=$(timed sha-cp-al sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null && cp -al '$raw' '$run_dir/cp7'")
ratio "$a" "$b" 1.1
