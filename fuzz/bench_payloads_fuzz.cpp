// Feeds arbitrary JSON to the bench command payload decoders, as a plain
// value (as the controller's payloads arrive) and with its source map, and
// builds the event payloads from what decoded and from the input taken as a
// harness result's columns and metrics. A decoder must give the same answer
// twice and never crash; a failure must say something; the mapped columns
// are only ever the table's payload keys.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "args_map/launch_recipe.h"
#include "framework/error_report.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/bench/wire.h"

// The records' unit files error reports, which this target never builds; the
// real queue would pull the whole session runtime into the link.
bool corvane::error_report_capture_plain(ErrorCategory, std::string_view, std::string_view) { return true; }

namespace {

namespace am = corvane::args_map;
namespace bench = corvane::bench;
using corvane::json::Input;

template <class Decode>
auto decode_checked(Decode decode, Input in) {
  auto first = decode(in);
  auto second = decode(in);
  if (first.has_value() != second.has_value()) std::abort();
  if (first && !(*first == *second)) std::abort();
  if (!first && (first.error().message().empty() || !(first.error() == second.error()))) std::abort();
  return first;
}

bool is_payload_key(std::string_view key) {
  return std::any_of(bench::bench_metric_keys.begin(), bench::bench_metric_keys.end(),
                     [&](const auto& pair) { return pair.second == key; });
}

void build_events(const bench::BenchRun& run, const boost::json::value& harness_output) {
  boost::json::object columns;
  bench::append_mapped_columns(columns, harness_output);
  for (const auto& member : columns) {
    if (!is_payload_key(member.key())) std::abort();
  }
  const bench::BenchOutcome success = bench::BenchSuccess{harness_output, harness_output, {"pcie_errors"}};
  const auto complete = bench::bench_complete_payload("node", run, std::chrono::milliseconds(run.result_id & 0xffff),
                                                      std::nullopt, success);
  if (corvane::json::to_compact(complete).empty()) std::abort();
  const auto not_run = bench::bench_not_run_payload("node", run, run.load_profile);
  if (!not_run.contains("notRun")) std::abort();
}

void decode_all(Input in) {
  if (auto request = decode_checked(bench::decode_run_benchmark_payload, in)) {
    auto verdict = am::validate_failure_patterns(request->engine.failure_patterns);
    if (!verdict && verdict.error().empty()) std::abort();
    const auto gpus = bench::session_gpu_ids(*request);
    if (!request->gpu_ids && gpus != std::vector<std::int64_t>{0}) std::abort();
    for (const auto& run : request->runs) build_events(run, in.value());
  }
  if (auto run = decode_checked(bench::decode_bench_run, in)) build_events(*run, in.value());
  decode_checked(bench::decode_corpus_spec, in);
  decode_checked(bench::decode_model_payload, in);
  decode_checked(bench::decode_engine_payload, in);
  decode_checked(bench::decode_cancel_benchmark_payload, in);
  decode_checked(bench::decode_cancel_benchmark_session_payload, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = corvane::json::parse_document(text);
  if (!doc) return 0;
  decode_all(Input(doc->root()));
  decode_all(Input(*doc));
  return 0;
}
