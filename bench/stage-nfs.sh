#!/bin/sh
# The whole-repository fetch of a model from an NFS origin against libnfs's
# nfs-cp run three at a time (xargs -P3), on a loopback nfs-ganesha started
# with the NFS tests' fixture configuration (NFSv3, reserved source ports,
# FSAL VFS), inside private network and mount namespaces of their own so the
# host's NFS ports and /run are untouched.
#
# The export holds one hub repository (default about 4 GiB): BIG_COUNT (2)
# blobs of BIG_MIB (1536) MiB and SMALL_COUNT (2000) of SMALL_KIB (524) KiB,
# refs/main and a snapshot of relative links to every blob. The fetch copies
# the whole repository (files, directories, links) into a local hub without
# a bandwidth limit; nfs-cp copies its regular files into directories made
# beforehand, untimed. Each runs ROUNDS (1) times, in rounds with the other;
# the median wall time is reported as MB/s (10^6 bytes), with the CPU time
# (user + system, nfs-cp's summed over its processes), the ratios, the
# number of rounds and every run's wall and CPU time.
# Targets: the fetch's throughput >= 1.2x nfs-cp's, its CPU time <= 1.0x.
#
# Needs root, the driver (make bench, or cmake --build build --target
# corvane-stage-nfs), and three times the repository's size free in TMP_DIR
# (/tmp). Installs libnfs-utils for nfs-cp and time for /usr/bin/time when
# they are missing.
set -eu
driver="${BUILD_DIR:-build}/corvane-stage-nfs"
big_count="${BIG_COUNT:-2}"
big_mib="${BIG_MIB:-1536}"
small_count="${SMALL_COUNT:-2000}"
small_kib="${SMALL_KIB:-524}"
rounds="${ROUNDS:-1}"
tmp_root="${TMP_DIR:-/tmp}"
repo_mib=$((big_count * big_mib + small_count * small_kib / 1024 + 1))

if [ "${CRVN_NFS_BENCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root (private namespaces, reserved ports)" >&2; exit 1; }
    [ -x "$driver" ] || { echo "$driver is missing: run make bench" >&2; exit 1; }
    command -v nfs-cp >/dev/null || apt-get install -y --no-install-recommends libnfs-utils >/dev/null
    [ -x /usr/bin/time ] || apt-get install -y --no-install-recommends time >/dev/null
    avail_mib=$(df -Pm "$tmp_root" | awk 'NR == 2 { print $4 }')
    if [ "$avail_mib" -lt $((repo_mib * 3 + 512)) ]; then
        echo "needs $((repo_mib * 3 + 512)) MiB free in $tmp_root (has $avail_mib); lower BIG_MIB/SMALL_COUNT" >&2
        exit 1
    fi
    driver=$(readlink -f "$driver")
    exec env CRVN_NFS_BENCH_INSIDE=1 BUILD_DIR="$(dirname "$driver")" TMPDIR="$tmp_root" \
        unshare --net --mount --propagation private -- sh "$0" "$@"
fi

# --- inside the namespaces ----------------------------------------------------
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
work=$(mktemp -d "$tmp_root/corvane-stage-nfs-XXXXXX")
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

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mbps() { echo "$1 $2" | awk '{ printf "%.1f", $1 / $2 / 1e6 }'; }
quotient() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }
# "wall user system" from /usr/bin/time -f "%e %U %S"
wall_of() { awk '{ print $1 }' "$1"; }
cpu_of() { awk '{ printf "%.2f", $2 + $3 }' "$1"; }

folder=models--bench--nfs
revision=0123456789abcdef0123456789abcdef01234567
repo="$export_dir/hub/$folder"
echo "generating a hub repository of $big_count x $big_mib MiB + $small_count x $small_kib KiB in the export"
mkdir -p "$repo/refs" "$repo/blobs" "$repo/snapshots/$revision/small"
printf %s "$revision" >"$repo/refs/main"
n=1
while [ $n -le "$big_count" ]; do
    head -c $((big_mib * 1048576)) /dev/urandom >"$repo/blobs/big$n"
    ln -s "../../blobs/big$n" "$repo/snapshots/$revision/model-$n.safetensors"
    n=$((n + 1))
done
if [ "$small_count" -gt 0 ]; then
    head -c $((small_count * small_kib * 1024)) /dev/urandom |
        split -b $((small_kib * 1024)) -d -a 5 - "$repo/blobs/small"
    for f in "$repo"/blobs/small*; do
        name=${f##*/}
        ln -s "../../../blobs/$name" "$repo/snapshots/$revision/small/$name.json"
    done
fi
chmod -R a+rX "$repo"
bytes=$(find "$repo" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
files=$(find "$repo" -type f | wc -l)
echo "repository: $files files, $bytes bytes, $(find "$repo" -type l | wc -l) links"

fetch_walls=
fetch_cpus=
cp_walls=
cp_cpus=
round=1
while [ $round -le "$rounds" ]; do
    dest="$work/cp"
    rm -rf "$dest"
    (cd "$repo" && find . -type d) | while read -r d; do mkdir -p "$dest/$d"; done
    (cd "$repo" && find . -type f | sed 's,^\./,,') >"$work/files"
    /usr/bin/time -f "%e %U %S" -o "$work/cp.time" \
        xargs -P3 -I{} nfs-cp "nfs://127.0.0.1/export/hub/$folder/{}" "$dest/{}" <"$work/files" >/dev/null
    diff -r -x snapshots "$repo" "$dest" >/dev/null || { echo "nfs-cp copy differs" >&2; exit 1; }
    cp_walls="$cp_walls $(wall_of "$work/cp.time")"
    cp_cpus="$cp_cpus $(cpu_of "$work/cp.time")"
    rm -rf "$dest"

    hub="$work/hub"
    rm -rf "$hub"
    mkdir -p "$hub"
    /usr/bin/time -f "%e %U %S" -o "$work/fetch.time" \
        "$driver" fetch "$folder" "$hub" >"$work/fetch.out" 2>"$work/fetch.err" ||
        { cat "$work/fetch.err" >&2; exit 1; }
    diff -r --no-dereference "$repo" "$hub/$folder" >/dev/null || { echo "fetched repository differs" >&2; exit 1; }
    moved=$(awk '{ print $1 }' "$work/fetch.out")
    [ "$moved" = "$bytes" ] || { echo "fetch reported $moved bytes of $bytes" >&2; exit 1; }
    fetch_walls="$fetch_walls $(wall_of "$work/fetch.time")"
    fetch_cpus="$fetch_cpus $(cpu_of "$work/fetch.time")"
    rm -rf "$hub"
    round=$((round + 1))
done

fetch_wall=$(median $fetch_walls)
fetch_cpu=$(median $fetch_cpus)
cp_wall=$(median $cp_walls)
cp_cpu=$(median $cp_cpus)
echo "  $rounds round(s), medians"
echo "  fetch_nfs_repo: wall ${fetch_wall}s, $(mbps "$bytes" "$fetch_wall") MB/s, cpu ${fetch_cpu}s (walls:$fetch_walls; cpus:$fetch_cpus)"
echo "  nfs-cp -P3:     wall ${cp_wall}s, $(mbps "$bytes" "$cp_wall") MB/s, cpu ${cp_cpu}s (walls:$cp_walls; cpus:$cp_cpus)"
echo "  throughput ratio (fetch / nfs-cp): $(quotient "$cp_wall" "$fetch_wall")x, target >= 1.2x"
echo "  wall ratio (fetch / nfs-cp): $(quotient "$fetch_wall" "$cp_wall")x; cpu ratio: $(quotient "$fetch_cpu" "$cp_cpu")x, target <= 1.0x"
