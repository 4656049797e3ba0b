#!/bin/sh
# The stage operations' bandwidth limiter against `pv -L` at the same rates in
# the same run: TOTAL_MIB (4096) MiB from /dev/zero to /dev/null in 1 MiB
# chunks at 50 and 400 MiB/s. Reports, for each, the achieved rate divided by
# the target and the CPU seconds (user + system) of both, and their ratios.
# Targets: within 1 % of the rate, CPU no more than pv's. Then runs the
# Google Benchmark of the unlimited, unpressured grant (target < 50 ns).
set -eu
build="${BUILD_DIR:-build}"
driver="$build/corvane-limiter"
micro="$build/corvane-limiter-acquire"
total_mib="${TOTAL_MIB:-4096}"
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
trap 'rm -f "$out"' EXIT INT TERM

# "elapsed user system" of one command, its output discarded.
measure() {
    /usr/bin/time -f "%e %U %S" -o "$out" "$@" >/dev/null
    cat "$out"
}

printf '%-8s %-10s %10s %10s %9s %9s\n' "MiB/s" "tool" "seconds" "rate/tgt" "cpu_s" "cpu/pv"
for rate_mib in 50 400; do
    rate=$((rate_mib * 1024 * 1024))
    set -- $(measure "$driver" "$rate" "$total")
    ours_s=$1 ours_cpu=$(echo "$2 + $3" | bc -l)
    set -- $(sh -c 'exec "$@" </dev/zero' sh /usr/bin/time -f "%e %U %S" -o "$out" pv -q -L "$rate" -S -s "$total" >/dev/null; cat "$out")
    pv_s=$1 pv_cpu=$(echo "$2 + $3" | bc -l)
    ours_ratio=$(echo "$total / $ours_s / $rate" | bc -l)
    pv_ratio=$(echo "$total / $pv_s / $rate" | bc -l)
    cpu_ratio=$(echo "if ($pv_cpu > 0) $ours_cpu / $pv_cpu else 0" | bc -l)
    printf '%-8s %-10s %10.2f %10.4f %9.2f %9s\n' "$rate_mib" "limiter" "$ours_s" "$ours_ratio" "$ours_cpu" \
        "$(printf '%.2f' "$cpu_ratio")"
    printf '%-8s %-10s %10.2f %10.4f %9.2f %9s\n' "$rate_mib" "pv -L" "$pv_s" "$pv_ratio" "$pv_cpu" "1.00"
done
echo
"$micro" --benchmark_min_time=1
