// From a launch recipe to an engine's argument and environment lists: the
// argument map renders recipe parameters and launch-time facts (host port,
// GPU count, the staged GGUF file) into flags or variables, fixed arguments
// follow, memory-fraction flags are scaled to the VRAM the node keeps back,
// and the environment gets the offline hub settings and the engine policies.
// Both engine runtimes receive the same lists.
//
// Everything here is pure except resolve_gguf_model_file, which reads the
// cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "args_map/launch_recipe.h"

namespace corvane::args_map {

// The argsMap object in its key order.
using ArgMap = std::vector<std::pair<std::string, ArgMapping>>;

inline constexpr std::string_view kEnvFlagPrefix = "env:";

// The argsMap text read strictly: a JSON object whose every value reads as an
// ArgMapping. None for an absent text or any fault.
std::optional<ArgMap> parse_args_map(const std::optional<std::string>& text);
// The healthCheck text read leniently: none for absent, not JSON or not a
// HealthCheckConfig.
std::optional<HealthCheckConfig> parse_health_check(const std::optional<std::string>& text);
// Whether some mapping takes "model.localFile".
bool args_map_uses_local_file(const ArgMap& map);

// null, booleans, integers in decimal, floats as the JSON writer prints them
// ("1.0", "1e21"), strings as themselves, arrays element by element joined by
// ",", objects "[object Object]".
std::string render_arg_value(const boost::json::value& value);

struct MappedArguments {
    std::vector<std::string> args;
    // (variable, value) from "env:" flags, in map order.
    std::vector<std::pair<std::string, std::string>> env;
};

MappedArguments render_mapped_arguments(const ArgMap& map, const boost::json::object& recipe_params,
                                        std::string_view hf_repo, const std::optional<std::string>& model_file,
                                        std::uint16_t host_port, std::size_t gpu_count);

// Names of non-null recipe parameters without a map entry, in recipeParams
// order.
std::vector<std::string> unmapped_recipe_params(const boost::json::object& recipe_params, const ArgMap& map);

// fixedArgs line by line: trimmed, empty and "#" lines skipped, the rest split
// on white space (quotes mean nothing).
void append_fixed_args(std::vector<std::string>& args, const std::optional<std::string>& fixed_args);

// (physical - reserved) / physical when reserved is finite and above 0,
// physical finite and above 0, and reserved below physical; else none.
std::optional<double> memory_fraction_factor(const std::optional<VramClass>& vram);
// x * factor rounded to three decimals (halves away from zero), plain decimal
// without a trailing ".0"; none when the text is not a number in (0, 1].
std::optional<std::string> scale_memory_fraction(std::string_view text, double factor);
// Scales every "--gpu-memory-utilization" / "--mem-fraction-static" value,
// written "flag=value" or as the flag's next element.
void scale_memory_fraction_args(std::vector<std::string>& args, const std::optional<VramClass>& vram);

// Whether an action's engine family names this engine: "*", the engine
// name, the image path (dockerImage before "@", without its tag) or one of its
// "/" components; case-insensitive.
bool engine_family_matches(std::string_view family, const LaunchEngine& engine);

// HF_HOME (the hub root the engine itself reads: the engine-side root under
// Docker, the node-side root for a host process, which cannot see the
// container path), the two offline switches, the mapped pairs, the applying
// CUDA device order (once, last) and OLLAMA_GPU_OVERHEAD for ollama engines
// with reserved VRAM.
std::vector<std::string> build_engine_env(std::string_view hf_home,
                                          std::span<const std::pair<std::string, std::string>> pairs,
                                          std::span<const EnginePolicyAction> actions, EngineRuntimeKind runtime,
                                          const LaunchEngine& engine, const std::optional<VramClass>& vram);

// The one GGUF file to load: the pinned file's group or the snapshot's only
// group, as "{root}/hub/{folder}/snapshots/{revision}/{file}" with the
// engine-side root under Docker and the node-side root for a process.
// Blocking: reads the repository's refs and walks its snapshot.
std::expected<std::string, std::string> resolve_gguf_model_file(const ModelRef& model,
                                                                const std::filesystem::path& node_root,
                                                                std::string_view engine_root,
                                                                EngineRuntimeKind runtime);

// processCommand split on white space; none gives an empty list.
std::vector<std::string> process_argv(const std::optional<std::string>& process_command);

}  // namespace corvane::args_map
