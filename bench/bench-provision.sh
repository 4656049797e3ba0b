#!/bin/sh
# Provisioning a 512 MiB signed harness as a benchmark run does (read whole,
# verify the minisign signature in memory, stage the verified bytes at 0700)
# against the standard tools doing the same job on the same file:
#   minisign -V -m FILE, then cp FILE to the staging directory, then chmod 700
# One run each, the file already in the page cache for both; reports both
# wall times, the ratio (target <= 1.2x) and the driver's peak RSS (target <=
# the artifact + 64 MiB). Data lives in $TMP_DIR (/tmp) and is removed at the end.
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-provision-harness"
tmp_root="${TMP_DIR:-/tmp}"
if [ ! -x "$driver" ]; then
    echo "$driver is missing: run make bench-build" >&2
    exit 1
fi
command -v minisign >/dev/null || { echo "minisign is missing (scripts/install-deps)" >&2; exit 1; }
work=$(mktemp -d "$tmp_root/corvane-provision-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

size_mib=512
build_id="20260101120000-0123456789abcdef0123456789abcdef01234567"
echo "generating a $size_mib MiB harness and its signature in $work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/corvane-bench"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/corvane-bench" -t "corvane-bench@$build_id" -x "$work/corvane-bench.minisig" >/dev/null
pubkey=$(sed -n 2p "$work/key.pub")
mkdir -p "$work/tools" "$work/ours"
# Both read from the page cache, and neither pays for the other's writeback.
cat "$work/corvane-bench" >/dev/null
sync

now_ms() { date +%s%3N; }
t0=$(now_ms)
minisign -Vq -p "$work/key.pub" -m "$work/corvane-bench" -x "$work/corvane-bench.minisig"
cp "$work/corvane-bench" "$work/tools/corvane-bench.verified"
chmod 700 "$work/tools/corvane-bench.verified"
tools_ms=$(($(now_ms) - t0))
sync

t0=$(now_ms)
"$driver" "$work/corvane-bench" "$work/corvane-bench.minisig" "$pubkey" "$work/ours" "$build_id" >"$work/ours.out"
ours_ms=$(($(now_ms) - t0))
staged=$(sed -n 's/.* staged \(.*\)$/\1/p' "$work/ours.out")
cmp -s "$staged" "$work/corvane-bench" || { echo "the staged file differs from the harness" >&2; exit 1; }
[ "$(stat -c %a "$staged")" = 700 ] || { echo "the staged file is not mode 0700" >&2; exit 1; }
step_ms=$(sed -n 's/^ms \([0-9.]*\) .*/\1/p' "$work/ours.out")
rss=$(sed -n 's/.*peak_rss_kib \([0-9]*\).*/\1/p' "$work/ours.out")

awk -v a="$ours_ms" -v b="$tools_ms" -v s="$step_ms" 'BEGIN {
    printf "provision (process) %6d ms vs minisign -V + cp + chmod %6d ms  ratio %.2f (target <= 1.2)\n", a, b, a / b
    printf "provision (in-process step) %.1f ms\n", s }'
awk -v r="$rss" -v m="$size_mib" 'BEGIN { printf "provision peak RSS %.1f MiB (target <= %.1f MiB)\n", r / 1024, m + 64 }'
echo "rounds: 1 (one run of each)"
