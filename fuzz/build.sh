#!/bin/sh
# Builds the libFuzzer targets with clang-14 into build-fuzz/ (or -o DIR):
#   fuzz/build.sh [-o DIR] [-j JOBS] [TARGET...]     every target when none is named
# Targets: json_parse_fuzz ws_message_fuzz discovery_datagram_fuzz
#          enrollment_token_fuzz pem_fuzz pcie_aer_fuzz prometheus_line_fuzz log_frames_fuzz
#          nfs_reply_fuzz nfs_record_fuzz probe_response_fuzz rgb_color_fuzz rgb_restore_fuzz minisign_fuzz
#          handover_record_fuzz update_marker_fuzz staging_payloads_fuzz led_request_fuzz led_effect_record_fuzz
#          sidecar_fuzz gateway_request_fuzz peer_san_fuzz transfer_grant_fuzz peer_request_fuzz
#          registry_request_fuzz containerd_response_fuzz bench_payloads_fuzz harness_line_fuzz
# Run one by hand as: build-fuzz/pem_fuzz -max_total_time=600 fuzz/corpus/pem_fuzz
# or all of them briefly with fuzz/run.sh.
#
# A small Ninja file is written and run, so sources shared by several targets
# compile once and a rebuild only touches what changed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-fuzz
jobs=${JOBS:-2}
while getopts o:j: opt; do
  case $opt in
    o) out=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all_targets="json_parse_fuzz ws_message_fuzz discovery_datagram_fuzz enrollment_token_fuzz pem_fuzz pcie_aer_fuzz prometheus_line_fuzz log_frames_fuzz nfs_reply_fuzz nfs_record_fuzz probe_response_fuzz rgb_color_fuzz rgb_restore_fuzz minisign_fuzz handover_record_fuzz update_marker_fuzz staging_payloads_fuzz led_request_fuzz led_effect_record_fuzz sidecar_fuzz gateway_request_fuzz peer_san_fuzz transfer_grant_fuzz peer_request_fuzz registry_request_fuzz containerd_response_fuzz bench_payloads_fuzz harness_line_fuzz"
[ $# -gt 0 ] || set -- $all_targets
for t in "$@"; do
  case " $all_targets " in *" $t "*) ;; *) echo "build.sh: unknown target $t" >&2; exit 2 ;; esac
done

json_text="src/json/error.cpp src/json/parse.cpp src/json/write.cpp"
json="$json_text src/json/decode.cpp"
# Per target: the instrumented sources (the decoder and the harness), the
# sources it only links against, and the libraries. Linked-only sources are
# compiled without instrumentation at -O0: the fuzzer never reaches them, but
# the decoders' units reference them. The discovery decoders share their unit
# with the searches, which use the rt kit and the controller address parser;
# ASan's and the coverage's tables keep the searches' code referenced, so even
# --gc-sections cannot drop it.
fuzzed() {
  case $1 in
    json_parse_fuzz) echo "$json_text" ;;
    ws_message_fuzz) echo "src/framework/ws_message.cpp $json" ;;
    discovery_datagram_fuzz) echo "src/identity/discovery.cpp $json" ;;
    enrollment_token_fuzz) echo "src/identity/enrollment_token.cpp" ;;
    pem_fuzz) echo "src/tls/tls.cpp src/base/base64.cpp" ;;
    pcie_aer_fuzz) echo "src/modules/pcie/aer.cpp src/gpu/bus_id.cpp" ;;
    log_frames_fuzz) echo "src/modules/docker_api/log_frames.cpp" ;;
    prometheus_line_fuzz) echo "src/modules/engines/prometheus_text.cpp" ;;
    nfs_reply_fuzz) echo "src/modules/cache/origin/nfs/rpc.cpp src/modules/cache/origin/nfs/nfs3_codec.cpp" ;;
    nfs_record_fuzz) echo "src/modules/cache/origin/nfs/rpc.cpp" ;;
    probe_response_fuzz) echo "src/modules/model_import/probe_response.cpp $json" ;;
    rgb_color_fuzz) echo "src/rgb/color.cpp" ;;
    rgb_restore_fuzz) echo "src/rgb/controller.cpp"; (cd "$root" && ls src/rgb/controllers/*.cpp) ;;
    minisign_fuzz) echo "src/release/minisign.cpp src/base/base64.cpp" ;;
    handover_record_fuzz) echo "src/handover/record.cpp $json" ;;
    update_marker_fuzz) echo "src/handover/update_marker.cpp $json" ;;
    staging_payloads_fuzz)
      echo "src/modules/staging/payloads.cpp src/args_map/launch_recipe.cpp src/modules/weights/weights_manifest.cpp $json" ;;
    led_request_fuzz) echo "src/modules/led/request.cpp" ;;
    led_effect_record_fuzz) echo "src/modules/led/effect_record.cpp" ;;
    sidecar_fuzz) echo "src/modules/staging/chunked_plan.cpp $json" ;;
    gateway_request_fuzz) echo "src/gateway/request_rules.cpp" ;;
    peer_san_fuzz) echo "src/gateway/peer_identity.cpp src/tls/tls_server.cpp" ;;
    transfer_grant_fuzz) echo "src/gateway/transfer_grant.cpp src/base/base64.cpp $json" ;;
    peer_request_fuzz) echo "src/gateway/peer_request_rules.cpp" ;;
    registry_request_fuzz) echo "src/gateway/registry_rules.cpp src/base/base64.cpp $json_text" ;;
    containerd_response_fuzz) echo "src/gateway/containerd_messages.cpp" ;;
    bench_payloads_fuzz)
      echo "src/modules/bench/wire.cpp src/modules/bench/records.cpp src/args_map/launch_recipe.cpp src/modules/weights/weights_manifest.cpp $json" ;;
    harness_line_fuzz) echo "src/modules/bench/harness_lines.cpp src/base/text.cpp $json_text" ;;
  esac
}
linked() {
  case $1 in
    ws_message_fuzz) echo "src/base/text.cpp" ;;
    discovery_datagram_fuzz)
      echo "src/http/resolve.cpp src/identity/controller_address.cpp src/tls/tls.cpp src/base/base64.cpp src/base/digest.cpp src/base/worker_error.cpp src/base/io_error.cpp"
      (cd "$root" && ls src/rt/*.cpp) ;;
    enrollment_token_fuzz)
      echo "src/base/worker_error.cpp src/base/io_error.cpp src/config.cpp src/command_line.cpp src/base/text.cpp src/base/random_id.cpp src/fs/file_io.cpp" ;;
    pem_fuzz) echo "src/base/digest.cpp src/base/worker_error.cpp src/base/io_error.cpp" ;;
    pcie_aer_fuzz) echo "src/base/text.cpp" ;;
    log_frames_fuzz) echo "src/base/text.cpp" ;;
    nfs_reply_fuzz) echo "src/modules/cache/origin/nfs/nfs3_types.cpp" ;;
    nfs_record_fuzz) echo "src/modules/cache/origin/nfs/nfs3_types.cpp" ;;
    probe_response_fuzz) echo "src/base/text.cpp" ;;
    rgb_color_fuzz) echo "src/rgb/error.cpp" ;;
    rgb_restore_fuzz) echo "src/rgb/error.cpp src/rgb/color.cpp src/rgb/probe.cpp" ;;
    minisign_fuzz) echo "$json src/base/text.cpp" ;;
    handover_record_fuzz) echo "src/fs/file_io.cpp src/base/io_error.cpp src/process_identity.cpp src/proc_stat.cpp src/base/text.cpp" ;;
    update_marker_fuzz) echo "src/fs/file_io.cpp src/base/io_error.cpp src/log.cpp src/base/text.cpp src/config.cpp src/base/worker_error.cpp src/command_line.cpp src/base/random_id.cpp" ;;
    staging_payloads_fuzz) echo "src/base/text.cpp src/base/digest.cpp src/fs/relative_path.cpp" ;;
    led_request_fuzz) echo "$json src/rgb/color.cpp src/rgb/error.cpp src/base/text.cpp src/gpu/bus_id.cpp" ;;
    led_effect_record_fuzz) echo "$json src/rgb/color.cpp src/rgb/error.cpp src/base/text.cpp" ;;
    sidecar_fuzz) echo "src/fs/file_io.cpp src/base/io_error.cpp src/base/text.cpp" ;;
    gateway_request_fuzz) echo "src/base/text.cpp" ;;
    peer_san_fuzz) echo "src/tls/tls.cpp src/base/base64.cpp src/base/digest.cpp src/base/worker_error.cpp src/base/io_error.cpp src/base/text.cpp" ;;
    transfer_grant_fuzz) echo "src/base/text.cpp src/base/digest.cpp" ;;
    bench_payloads_fuzz) echo "src/base/text.cpp src/base/digest.cpp src/fs/relative_path.cpp" ;;
  esac
}
libs() {
  case $1 in
    json_parse_fuzz | ws_message_fuzz) echo "-lboost_json -lfmt" ;;
    discovery_datagram_fuzz) echo "-lboost_json -lfmt -lssl -lcrypto -lpthread" ;;
    enrollment_token_fuzz) echo "-lboost_json -lfmt -lcrypto" ;;
    pem_fuzz) echo "-lfmt -lssl -lcrypto" ;;
    pcie_aer_fuzz) echo "-lboost_json -lfmt" ;;
    log_frames_fuzz) echo "-lfmt" ;;
    prometheus_line_fuzz) echo "" ;;
    nfs_reply_fuzz | nfs_record_fuzz) echo "-lfmt" ;;
    probe_response_fuzz) echo "-lboost_json -lfmt" ;;
    rgb_color_fuzz | rgb_restore_fuzz) echo "-lfmt" ;;
    minisign_fuzz) echo "-lboost_json -lfmt -lcrypto" ;;
    handover_record_fuzz) echo "-lboost_json -lfmt" ;;
    update_marker_fuzz) echo "-lboost_json -lfmt -lcrypto" ;;
    staging_payloads_fuzz) echo "-lboost_json -lfmt -lre2 -lcrypto" ;;
    led_request_fuzz | led_effect_record_fuzz | sidecar_fuzz) echo "-lboost_json -lfmt" ;;
    gateway_request_fuzz) echo "-lfmt -lcrypto" ;;
    peer_san_fuzz) echo "-lfmt -lssl -lcrypto -lpthread" ;;
    transfer_grant_fuzz) echo "-lboost_json -lfmt -lcrypto" ;;
    peer_request_fuzz) echo "-lfmt" ;;
    registry_request_fuzz) echo "-lboost_json -lfmt -lcrypto" ;;
    containerd_response_fuzz) echo "-lfmt" ;;
    bench_payloads_fuzz) echo "-lboost_json -lfmt -lre2 -lcrypto" ;;
    harness_line_fuzz) echo "-lboost_json -lfmt" ;;
  esac
}

mkdir -p "$out/generated"
# The constants the CMake build generates, with its defaults unless the
# environment names another token prefix.
prefix=${CORVANE_TOKEN_VENDOR_PREFIX:-$(sed -n 's/^set(CORVANE_TOKEN_VENDOR_PREFIX "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")}
revision=$(sha256sum "$root/protocol/wire-protocol.txt" | cut -d' ' -f1)
sed -e "s|@CORVANE_TOKEN_VENDOR_PREFIX@|$prefix|" -e "s|@CORVANE_PROTOCOL_REVISION@|$revision|" \
    -e "s|@CORVANE_RELEASE_PROFILE@|0|" -e "s|@CORVANE_UPDATE_PUBKEY@||" \
    "$root/cmake/build_constants.h.in" > "$out/generated/build_constants.h.new"
if cmp -s "$out/generated/build_constants.h.new" "$out/generated/build_constants.h"; then
  rm "$out/generated/build_constants.h.new"
else
  mv "$out/generated/build_constants.h.new" "$out/generated/build_constants.h"
fi

cxx=clang++-14
command -v ccache >/dev/null 2>&1 && cxx="ccache $cxx"
# libstdc++ 12's <expected> needs features clang-14 lacks; compat/ stands in.
# Asio is header-only here (the CMake build compiles it once in its own unit).
# UBSan's function check is off: with it clang-14 cannot emit coroutine code.
common="-std=c++2b -I$root/fuzz/compat -I$root/src -I$out/generated -DBOOST_ASIO_NO_DEPRECATED"
sanitize="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"

ninja_file=$out/build.ninja
{
  echo "cxx = $cxx"
  echo "fuzz_flags = $common -g -O1 $sanitize -fsanitize=fuzzer-no-link"
  echo "plain_flags = $common -O0"
  echo "link_flags = -g $sanitize -fsanitize=fuzzer"
  echo "rule fuzz_cxx"
  echo "  command = \$cxx \$fuzz_flags -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = CXX \$in"
  echo "rule plain_cxx"
  echo "  command = \$cxx \$plain_flags -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = CXX (linked only) \$in"
  echo "rule link"
  echo "  command = \$cxx \$link_flags \$in \$libs -o \$out"
  echo "  description = LINK \$out"
  for t in $all_targets; do
    objs=""
    for s in fuzz/$t.cpp $(fuzzed $t); do objs="$objs obj/fuzz/${s%.cpp}.o"; done
    for s in $(linked $t); do
      # A unit that is fuzzed in this target is not linked a second time.
      case " $(fuzzed $t) " in *" $s "*) continue ;; esac
      objs="$objs obj/plain/${s%.cpp}.o"
    done
    echo "build $t: link$objs"
    echo "  libs = $(libs $t)"
  done
  for t in $all_targets; do
    for s in fuzz/$t.cpp $(fuzzed $t); do echo "fuzz $s"; done
    for s in $(linked $t); do echo "plain $s"; done
  done | sort -u | while read -r kind s; do
    echo "build obj/$kind/${s%.cpp}.o: ${kind}_cxx $root/$s"
  done
} > "$ninja_file"

ninja -C "$out" -j "$jobs" "$@"
