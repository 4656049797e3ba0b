#!/bin/sh
# Runs fuzz targets built by fuzz/build.sh, each from its committed seeds:
#   fuzz/run.sh [-o DIR] [-r RUNS] [-t SECONDS] [TARGET...]    every target when none is named
# -r gives a fixed count of inputs per target (CI: make fuzz); -t runs each for
# that long instead (by hand). Inputs that find new coverage go to
# DIR/corpus/<target>, never into the committed seeds; a crashing input is kept
# as DIR/artifacts/<target>-crash-* and the target's log is printed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-fuzz
runs=20000
seconds=""
while getopts o:r:t: opt; do
  case $opt in
    o) out=$OPTARG ;;
    r) runs=$OPTARG ;;
    t) seconds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- json_parse_fuzz ws_message_fuzz discovery_datagram_fuzz enrollment_token_fuzz pem_fuzz pcie_aer_fuzz prometheus_line_fuzz log_frames_fuzz nfs_reply_fuzz nfs_record_fuzz probe_response_fuzz rgb_color_fuzz rgb_restore_fuzz minisign_fuzz handover_record_fuzz update_marker_fuzz staging_payloads_fuzz led_request_fuzz led_effect_record_fuzz sidecar_fuzz gateway_request_fuzz peer_san_fuzz transfer_grant_fuzz peer_request_fuzz registry_request_fuzz containerd_response_fuzz bench_payloads_fuzz harness_line_fuzz

if [ -n "$seconds" ]; then limit="-max_total_time=$seconds"; else limit="-runs=$runs"; fi
mkdir -p "$out/artifacts"
failed=""
for t in "$@"; do
  mkdir -p "$out/corpus/$t" "$root/fuzz/corpus/$t"
  # Discovery readers take one receive buffer; the others' inputs stay small so
  # a short run explores structure rather than length.
  case $t in discovery_datagram_fuzz) max_len=4096 ;; *) max_len=8192 ;; esac
  printf '%s: ' "$t"
  if "$out/$t" "$limit" -max_len=$max_len -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$out/artifacts/$t-" "$out/corpus/$t" "$root/fuzz/corpus/$t" > "$out/$t.log" 2>&1; then
    sed -n 's/^stat::number_of_executed_units: */runs /p; s/^stat::peak_rss_mb: */peak RSS MB /p' "$out/$t.log" | paste -sd' ' -
  else
    echo "FAILED"
    cat "$out/$t.log" >&2
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed" >&2
  exit 1
fi
