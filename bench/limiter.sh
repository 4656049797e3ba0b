#!/bin/sh
# The stage operations' bandwidth limiter against `pv -L` at the same rates in
# the same run: TOTAL_MIB (4096) MiB from /dev/zero to /dev/null in 1 MiB
# chunks at 50 and 400 MiB/s, ROUNDS (1) rounds of both, taken in turn.
# Reports, for each, the achieved rate divided by the target and the CPU
# seconds (user + system) of both, and their ratios; with more than one round
# the medians, every round's figures beside them. Targets: within 1 % of the
# rate, CPU no more than pv's. Then runs the Google Benchmark of the
# unlimited, unpressured grant (target < 50 ns).
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-limiter"
micro="$build/corvane-limiter-acquire"
total_mib="${TOTAL_MIB:-4096}"
rounds="${ROUNDS:-1}"
for bin in "$driver" "$micro"; do
    [ -x "$bin" ] || { echo "$bin is missing: run make bench" >&2; exit 1; }
done
if ! command -v pv >/dev/null; then
    echo "installing pv"
    apt-get install -y -q pv >/dev/null
fi
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing" >&2; exit 1; }

total=$((total_mib * 1024 * 1024))
out=$(mktemp)
runs=$(mktemp -d)
trap 'rm -rf "$out" "$runs"' EXIT INT TERM

# "elapsed cpu" of one command (user + system), its output discarded.
measure() {
    /usr/bin/time -f "%e %U %S" -o "$out" "$@" >/dev/null
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
raw() { awk '{ printf "%s%s/%s", (NR > 1 ? " " : ""), $1, $2 }' "$1"; }

printf '%-8s %-10s %10s %10s %9s %9s  %s\n' "MiB/s" "tool" "seconds" "rate/tgt" "cpu_s" "cpu/pv" "rounds (s/cpu_s)"
for rate_mib in 50 400; do
    rate=$((rate_mib * 1024 * 1024))
    : >"$runs/ours"
    : >"$runs/pv"
    round=0
    while [ $round -lt "$rounds" ]; do
        round=$((round + 1))
        measure "$driver" "$rate" "$total" >>"$runs/ours"
        sh -c 'exec "$@" </dev/zero' sh /usr/bin/time -f "%e %U %S" -o "$out" pv -q -L "$rate" -S -s "$total" >/dev/null
        awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$out" >>"$runs/pv"
    done
    ours_s=$(cut -d' ' -f1 "$runs/ours" | median)
    ours_cpu=$(cut -d' ' -f2 "$runs/ours" | median)
    pv_s=$(cut -d' ' -f1 "$runs/pv" | median)
    pv_cpu=$(cut -d' ' -f2 "$runs/pv" | median)
    ours_ratio=$(echo "$total / $ours_s / $rate" | bc -l)
    pv_ratio=$(echo "$total / $pv_s / $rate" | bc -l)
    cpu_ratio=$(echo "if ($pv_cpu > 0) $ours_cpu / $pv_cpu else 0" | bc -l)
    printf '%-8s %-10s %10.2f %10.4f %9.2f %9s  %s\n' "$rate_mib" "limiter" "$ours_s" "$ours_ratio" "$ours_cpu" \
        "$(printf '%.2f' "$cpu_ratio")" "$(raw "$runs/ours")"
    printf '%-8s %-10s %10.2f %10.4f %9.2f %9s  %s\n' "$rate_mib" "pv -L" "$pv_s" "$pv_ratio" "$pv_cpu" "1.00" \
        "$(raw "$runs/pv")"
done
echo "rounds: $rounds"
echo
"$micro" --benchmark_min_time=1
