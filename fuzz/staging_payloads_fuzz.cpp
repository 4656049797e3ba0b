// Feeds arbitrary JSON to every staging and launch-recipe payload decoder,
// as a plain value (as the controller's payloads arrive) and with its source
// map, and hands every decoded failure-pattern list to the validator. A
// decoder must give the same answer twice and never crash; a failure must
// say something.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "args_map/launch_recipe.h"
#include "json/parse.h"
#include "modules/staging/payloads.h"

namespace {

namespace am = corvane::args_map;
namespace st = corvane::staging;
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

void validate(const std::vector<am::FailurePattern>& patterns) {
  auto verdict = am::validate_failure_patterns(patterns);
  if (!verdict && verdict.error().empty()) std::abort();
}

void decode_all(Input in) {
  decode_checked(st::decode_stage_resources_payload, in);
  decode_checked(st::decode_stage_control_command, in);
  decode_checked(st::decode_stage_operation_limits, in);
  decode_checked(st::decode_inference_pressure, in);
  decode_checked(st::decode_extend_stage_sources_payload, in);
  decode_checked(st::decode_describe_model_files_payload, in);
  decode_checked(am::decode_arg_mapping, in);
  decode_checked(am::decode_health_check_config, in);
  decode_checked(am::decode_model_source_plan, in);
  if (auto recipe = decode_checked(am::decode_launch_recipe_payload, in)) validate(recipe->engine.failure_patterns);
  if (auto engine = decode_checked(am::decode_launch_engine, in)) validate(engine->failure_patterns);
  auto patterns = decode_checked([](Input i) { return corvane::json::read_array(i, am::decode_failure_pattern); }, in);
  if (patterns) validate(*patterns);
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
