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
# Every figure is taken ROUNDS (3) times, in rounds with its baselines so that
# each sees the same load from the rest of the machine; each line gives the
# median wall and CPU time with every run's raw times beside it.
# The /dev/shm source is declared the shared origin (CRVN_MODELS_SHARED_PATH):
# the import refuses folders outside the browse scope and the cache roots,
# and /dev lies outside the scope.
#
#   BUILD_DIR=build ROUNDS=3 bench/import.sh
#   BLOB_MIB=1536 SMALL_FILES=2000 SNAPSHOT_FILES=10000 WORK=/tmp bench/import.sh
set -eu
BUILD=${BUILD_DIR:-build}
[ -x "$BUILD/corvane_import_driver" ] || { echo "$BUILD/corvane_import_driver is missing: build it first" >&2; exit 1; }
DRIVER=$(realpath "$BUILD/corvane_import_driver")
ROUNDS=${ROUNDS:-3}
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

# timed <label> <command...>: appends "wall cpu" in seconds of one run to
# $run_dir/runs.<label>.
timed() {
    label=$1
    shift
    sync
    /usr/bin/time -f "%e %U %S" -o "$run_dir/time" "$@" >"$run_dir/out" 2>"$run_dir/err" || {
        cat "$run_dir/out" "$run_dir/err" >&2
        exit 1
    }
    awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$run_dir/time" >>"$run_dir/runs.$label"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# summary <label>: prints "label wall cpu", the medians of its runs, and
# keeps the list of the runs for the next report.
summary() {
    f="$run_dir/runs.$1"
    printf '    %s, %s rounds: %s\n' "$1" "$(wc -l <"$f" | tr -d ' ')" \
        "$(awk '{ printf "%s%ss/%ss cpu", (NR > 1 ? ", " : ""), $1, $2 }' "$f")" >>"$run_dir/runs-shown"
    echo "$1 $(cut -d' ' -f1 "$f" | median) $(cut -d' ' -f2 "$f" | median)"
    rm -f "$f"
}

# raw_runs: prints the runs behind the medians just compared.
raw_runs() { cat "$run_dir/runs-shown"; rm -f "$run_dir/runs-shown"; }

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
    raw_runs
    echo "  (the probe before the last import: $(cat "$run_dir/probe") s)"
}

# hub_rounds <label> <source> <mode> <cache> <origin> <baseline label> <baseline source> <target>
#   ROUNDS of: the import, the baseline `cp` (-rL of the snapshot, or -al of
#   the repository for link), the same followed by `sync -f`.
hub_rounds() {
    r=0
    while [ "$r" -lt "$ROUNDS" ]; do
        cmd=$(request "$2" "$3" "$4" "$5")
        timed "$1" $cmd
        completed
        rm -rf "$4" "$4.request.json"
        if [ "$3" = link ]; then flags=-al; else flags=-rL; fi
        timed "$6" cp $flags "$7" "$run_dir/base"
        rm -rf "$run_dir/base"
        timed "$6+sync" sh -c 'cp '"$flags"' "$1" "$2" && sync -f "$2"' - "$7" "$run_dir/base"
        rm -rf "$run_dir/base"
        r=$((r + 1))
    done
    a=$(summary "$1")
    b=$(summary "$6")
    c=$(summary "$6+sync")
    compare "$a" "$b" "$c" "$8"
}

echo "blobs: 2 x $BLOB_MIB MiB, $SMALL_FILES small files; snapshot of $SNAPSHOT_FILES files"
big=$(make_repo "$run_dir/src" big 2 "$BLOB_MIB" "$SMALL_FILES")
many=$(make_repo "$run_dir/src" many 0 0 "$SNAPSHOT_FILES")

echo "copy, one file system:"
hub_rounds import-copy "$big" copy "$run_dir/cache1" "" cp-r "$big/snapshots/$REV" 1.1
hub_rounds import-copy-many "$many" copy "$run_dir/cache2" "" cp-r-many "$many/snapshots/$REV" 1.1

echo "link:"
hub_rounds import-link "$big" link "$run_dir/cache3" "" cp-al "$big" 1.2
hub_rounds import-link-many "$many" link "$run_dir/cache4" "" cp-al-many "$many" 1.2

if [ -d "$SHM" ]; then
    echo "copy, $SHM to $WORK:"
    shm_dir=$(mktemp -d "$SHM/corvane-import-bench.XXXXXX")
    rm -rf "$many" "$big"
    big=$(make_repo "$shm_dir/src" big 2 "$BLOB_MIB" "$SMALL_FILES")
    hub_rounds import-copy-shm "$big" copy "$run_dir/cache5" "$shm_dir/src" cp-r-shm "$big/snapshots/$REV" 1.1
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
r=0
while [ "$r" -lt "$ROUNDS" ]; do
    timed hash-private "$DRIVER" hash "$raw"
    timed sha256sum sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null"
    cmd=$(request "$raw" copy "$run_dir/cache6")
    timed import-private-copy $cmd
    completed
    rm -rf "$run_dir/cache6" "$run_dir/cache6.request.json"
    timed sha-cp-r sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null && cp -r '$raw' '$run_dir/cp6'"
    rm -rf "$run_dir/cp6"
    cmd=$(request "$raw" link "$run_dir/cache7")
    timed import-private-link $cmd
    completed
    rm -rf "$run_dir/cache7" "$run_dir/cache7.request.json"
    timed sha-cp-al sh -c "cd '$raw' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null && cp -al '$raw' '$run_dir/cp7'"
    rm -rf "$run_dir/cp7"
    r=$((r + 1))
done
ratio "$(summary hash-private)" "$(summary sha256sum)" 1.1
raw_runs
ratio "$(summary import-private-copy)" "$(summary sha-cp-r)" 1.1
raw_runs
ratio "$(summary import-private-link)" "$(summary sha-cp-al)" 1.1
raw_runs
