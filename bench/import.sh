#!/bin/sh
# Model import against plain copies, through the import driver:
#   copy import vs `cp -r` on one file system, and from /dev/shm to /tmp;
#   link import vs `cp -al`;
#   a raw folder: the content proof vs `sha256sum` of every file, the private
#   copy import vs `sha256sum` + `cp -r`, the private link import vs
#   `sha256sum` + `cp -al`.
# Wall and CPU (user + system) time of each, and their ratios (targets: copy
# at most 1.1x, link at most 1.2x).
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

# import <source> <mode> <cache>: the driver's command line.
import() { mkdir -p "$3"; echo env CRVN_CACHE_HOST_PATH="$3" CRVN_MANIFEST_PATH="$run_dir/none.json" "$DRIVER" import-all "$1" "$2"; }

ratio() {  # ratio <worker line> <baseline line> <target>
    echo "$1 $2" | awk -v t="$3" '{ w = ($5 > 0 ? $2 / $5 : 0); c = ($6 > 0 ? $3 / $6 : 0);
        printf "  %s vs %s: wall %.2fs / %.2fs = %.2fx, cpu %.2fs / %.2fs = %.2fx (target <= %sx)\n",
               $1, $4, $2, $5, w, $3, $6, c, t }'
}

echo "blobs: 2 x $BLOB_MIB MiB, $SMALL_FILES small files; snapshot of $SNAPSHOT_FILES files"
big=$(make_repo "$run_dir/src" big 2 "$BLOB_MIB" "$SMALL_FILES")
many=$(make_repo "$run_dir/src" many 0 0 "$SNAPSHOT_FILES")

echo "copy, one file system:"
a=$(timed import-copy $(import "$big" copy "$run_dir/cache1"))
b=$(timed cp-r cp -rL "$big/snapshots/$REV" "$run_dir/cp1")
ratio "$a" "$b" 1.1
a=$(timed import-copy-many $(import "$many" copy "$run_dir/cache2"))
b=$(timed cp-r-many cp -rL "$many/snapshots/$REV" "$run_dir/cp2")
ratio "$a" "$b" 1.1
rm -rf "$run_dir/cache1" "$run_dir/cp1" "$run_dir/cache2" "$run_dir/cp2"

echo "link:"
a=$(timed import-link $(import "$big" link "$run_dir/cache3"))
b=$(timed cp-al cp -al "$big" "$run_dir/cpal1")
ratio "$a" "$b" 1.2
a=$(timed import-link-many $(import "$many" link "$run_dir/cache4"))
b=$(timed cp-al-many cp -al "$many" "$run_dir/cpal2")
ratio "$a" "$b" 1.2
rm -rf "$run_dir/cache3" "$run_dir/cpal1" "$run_dir/cache4" "$run_dir/cpal2"

if [ -d "$SHM" ]; then
    echo "copy, $SHM to $WORK:"
    shm_dir=$(mktemp -d "$SHM/corvane-import-bench.XXXXXX")
    rm -rf "$many"
    big=$(make_repo "$shm_dir/src" big 2 "$BLOB_MIB" "$SMALL_FILES")
    a=$(timed import-copy-shm $(import "$big" copy "$run_dir/cache5"))
    b=$(timed cp-r-shm cp -rL "$big/snapshots/$REV" "$run_dir/cp5")
    ratio "$a" "$b" 1.1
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
a=$(timed import-private-copy $(import "$raw" copy "$run_dir/cache6"))
b=$(timed sha-cp-r sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null && cp -r '$raw' '$run_dir/cp6'")
ratio "$a" "$b" 1.1
a=$(timed import-private-link $(import "$raw" link "$run_dir/cache7"))
b=$(timed sha-cp-al sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null && cp -al '$raw' '$run_dir/cp7'")
ratio "$a" "$b" 1.1
