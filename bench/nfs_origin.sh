#!/bin/sh
# The NFS origin's striped read and tree upload against libnfs's nfs-cp, on a
# loopback nfs-ganesha started with the NFS tests' fixture configuration
# (NFSv3, reserved source ports, FSAL VFS), inside private network and mount
# namespaces of their own so the host's NFS ports and /run are untouched.
#
# Read: one file of BIG_MIB MiB (4096) in the export, copied to a local file
# by the striped reader and by `nfs-cp nfs://127.0.0.1/export/big DEST`
# (the destination removed first: nfs-cp refuses an existing one).
# Upload: a hub repository of about TREE_MIB MiB (2048) uploaded by the
# origin's tree upload without a bandwidth limit, and its regular files by
# one nfs-cp each into prepared directories. Each command runs 3 times, in
# rounds with the tool it is compared with; the median is reported as MB/s
# (10^6 bytes) with its ratio to nfs-cp beside every run's figure, the
# readers the ramp reached, and any fallback to ephemeral source ports
# (reserved port shortage).
# Targets: read >= 1.5x nfs-cp, upload >= 1.2x. The upload half runs
# UP_ROUNDS (3) rounds and reports both sides' CPU seconds (user + system).
#
# Needs root, the driver (make bench, or cmake --build build --target
# corvane-nfs-origin), and BIG_MIB * 2 + TREE_MIB * 3 MiB free in TMP_DIR
# (/tmp). Installs libnfs-utils for nfs-cp when it is missing.
set -eu
driver="${BUILD_DIR:-build}/corvane-nfs-origin"
big_mib="${BIG_MIB:-4096}"
tree_mib="${TREE_MIB:-2048}"
tmp_root="${TMP_DIR:-/tmp}"

if [ "${CRVN_NFS_BENCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root (private namespaces, reserved ports)" >&2; exit 1; }
    [ -x "$driver" ] || { echo "$driver is missing: run make bench" >&2; exit 1; }
    command -v nfs-cp >/dev/null || apt-get install -y --no-install-recommends libnfs-utils >/dev/null
    avail_mib=$(df -Pm "$tmp_root" | awk 'NR == 2 { print $4 }')
    if [ "$avail_mib" -lt $((big_mib * 2 + tree_mib * 3 + 512)) ]; then
        echo "needs $((big_mib * 2 + tree_mib * 3 + 512)) MiB free in $tmp_root (has $avail_mib); lower BIG_MIB/TREE_MIB" >&2
        exit 1
    fi
    driver=$(readlink -f "$driver")
    exec env CRVN_NFS_BENCH_INSIDE=1 BUILD_DIR="$(dirname "$driver")" TMPDIR="$tmp_root" \
        unshare --net --mount --propagation private -- sh "$0" "$@"
fi

# --- inside the namespaces ----------------------------------------------------
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
work=$(mktemp -d "$tmp_root/corvane-nfs-bench-XXXXXX")
serve_pid=
cleanup() {
    if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$driver" serve >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
i=0
while [ ! -s "$work/serve.out" ]; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$serve_pid" 2>/dev/null; then
        echo "ganesha did not come up:" >&2; cat "$work/serve.err" >&2; exit 1
    fi
    sleep 0.1
done
export_dir=$(head -n 1 "$work/serve.out")
chmod 0755 "$export_dir"

now() { date +%s.%N; }
elapsed() { echo "$1 $2" | awk '{ printf "%.3f", $2 - $1 }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mbps() { echo "$1 $2" | awk '{ printf "%.1f", $1 / $2 / 1e6 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $2 / $1 }'; }   # speed ratio from two times

echo "generating $big_mib MiB in the export and a $tree_mib MiB hub repository"
head -c $((big_mib * 1048576)) /dev/urandom >"$export_dir/big"
big_bytes=$((big_mib * 1048576))
revision=0123456789abcdef0123456789abcdef01234567
repo="$work/tree/models--bench--tree"
mkdir -p "$repo/refs" "$repo/blobs" "$repo/snapshots/$revision/nested"
printf %s "$revision" >"$repo/refs/main"
shard_mib=$(((tree_mib - 16) / 4))
for n in 1 2 3 4; do
    head -c $((shard_mib * 1048576)) /dev/urandom >"$repo/blobs/shard$n"
    ln -s "../../blobs/shard$n" "$repo/snapshots/$revision/model-0000$n-of-00004.safetensors"
done
n=0
while [ $n -lt 40 ]; do
    head -c $(((n % 8 + 1) * 51200)) /dev/urandom >"$repo/blobs/small$n"
    ln -s "../../../blobs/small$n" "$repo/snapshots/$revision/nested/file$n"
    n=$((n + 1))
done

echo "read: $big_mib MiB, 3 rounds"
striped_times=
cp_times=
readers_seen=
fallbacks=0
for round in 1 2 3; do
    rm -f "$work/dest"
    t0=$(now)
    nfs-cp nfs://127.0.0.1/export/big "$work/dest" >/dev/null
    t1=$(now)
    cp_times="$cp_times $(elapsed "$t0" "$t1")"
    cmp -s "$export_dir/big" "$work/dest" || { echo "nfs-cp copy differs" >&2; exit 1; }
    rm -f "$work/dest"
    out=$("$driver" read big "$work/dest" 2>"$work/read$round.log") || { cat "$work/read$round.log" >&2; exit 1; }
    striped_times="$striped_times $(echo "$out" | awk '{ print $2 }')"
    grown=$(grep -c "growing the fan-out" "$work/read$round.log" || true)
    retired=$(grep -c "retired, ramp frozen" "$work/read$round.log" || true)
    readers_seen="$readers_seen $((1 + grown - retired))"
    fallbacks=$((fallbacks + $(grep -c "retrying from an ephemeral port" "$work/read$round.log" || true)))
    [ -z "${SHOW_WINDOWS:-}" ] || grep -E "window measured|growing|retired" "$work/read$round.log" >&2
    cmp -s "$export_dir/big" "$work/dest" || { echo "striped copy differs" >&2; exit 1; }
done
rm -f "$work/dest"
striped=$(median $striped_times)
cp=$(median $cp_times)
echo "  3 rounds"
echo "  striped read: median ${striped}s, $(mbps $big_bytes "$striped") MB/s (runs:$striped_times; readers reached:$readers_seen)"
echo "  nfs-cp:       median ${cp}s, $(mbps $big_bytes "$cp") MB/s (runs:$cp_times)"
echo "  ratio (speed, striped / nfs-cp): $(ratio "$striped" "$cp")x, target >= 1.5x"

up_rounds="${UP_ROUNDS:-3}"
echo "upload: $(du -sm --apparent-size "$repo" | awk '{ print $1 }') MiB tree, $up_rounds rounds"
tree_bytes=$(find "$repo" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
up_times=
up_cpus=
cp_up_times=
cp_up_cpus=
cpu_of() { awk '{ printf "%.2f", $1 + $2 }' "$1"; }   # user + system seconds from time -f "%U %S"
round=0
while [ $round -lt "$up_rounds" ]; do
    round=$((round + 1))
    # nfs-cp creates no directories: they are made beforehand, untimed.
    (cd "$repo" && find . -type d) | while read -r d; do mkdir -p "$export_dir/cp$round/$d"; done
    chmod -R 0777 "$export_dir/cp$round"
    t0=$(now)
    /usr/bin/time -f "%U %S" -o "$work/cp$round.cpu" sh -c '
        cd "$1" && find . -type f | while read -r f; do
            nfs-cp "$1/$f" "nfs://127.0.0.1/export/cp$2/${f#./}" >/dev/null
        done' sh "$repo" "$round"
    t1=$(now)
    cp_up_times="$cp_up_times $(elapsed "$t0" "$t1")"
    cp_up_cpus="$cp_up_cpus $(cpu_of "$work/cp$round.cpu")"
    rm -rf "$export_dir/cp$round"
    out=$(/usr/bin/time -f "%U %S" -o "$work/up$round.cpu" "$driver" upload "$repo" "up$round" 2>"$work/up$round.log") ||
        { cat "$work/up$round.log" >&2; exit 1; }
    up_times="$up_times $(echo "$out" | awk '{ print $2 }')"
    up_cpus="$up_cpus $(cpu_of "$work/up$round.cpu")"
    fallbacks=$((fallbacks + $(grep -c "retrying from an ephemeral port" "$work/up$round.log" || true)))
    diff -r "$repo" "$export_dir/up$round" >/dev/null || { echo "uploaded tree differs" >&2; exit 1; }
    rm -rf "$export_dir/up$round"
done
up=$(median $up_times)
cp_up=$(median $cp_up_times)
echo "  tree upload: median ${up}s, $(mbps "$tree_bytes" "$up") MB/s, CPU median $(median $up_cpus)s (runs:$up_times; CPU s:$up_cpus)"
echo "  nfs-cp:      median ${cp_up}s, $(mbps "$tree_bytes" "$cp_up") MB/s, CPU median $(median $cp_up_cpus)s (runs:$cp_up_times; CPU s:$cp_up_cpus)"
echo "  ratio (speed, upload / nfs-cp): $(ratio "$up" "$cp_up")x over $up_rounds rounds, target >= 1.2x"
echo "reserved source port fallbacks: $fallbacks"
