// The wire types of an engine launch recipe as the controller sends it with
// "cmd:launch_recipe", and the model, source-plan and image-source types the
// staging commands share with it. The benchmark pipeline builds the same
// recipe for its own engines.
//
// Reading rules shared by every decoder here: keys a type does not name are
// skipped; an object type is also accepted as an array of its fields in
// table order; "optional" members read an absent key or null as no value,
// while members that default to empty (recipeParams, engineActions,
// failurePatterns) refuse null. Unit enumerations are their value string (or
// a one-key object naming it), case-sensitive; tagged unions carry their tag
// among the variant's keys.
//
// Nothing here blocks or does I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "json/decode.h"
#include "json/error.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::args_map {

// Where a mapped argument takes its value from, in wire order.
enum class ArgSource : std::uint8_t {
    ModelHfRepo,
    ModelLocalFile,
    RuntimePort,
    GpuCount,
    RecipeParams,
    Fixed,
    Default
};

// One value of a launch engine's argsMap object. `value` is any JSON value.
struct ArgMapping {
    std::string flag;
    ArgSource source = ArgSource::Fixed;
    std::optional<boost::json::value> value;
    std::optional<std::string> negative_flag;
    friend bool operator==(const ArgMapping&, const ArgMapping&) = default;
};

struct HealthCheckConfig {
    std::string path;
    // Carried as given; the launch does not use them.
    std::string port_source;
    std::optional<std::uint16_t> port;
    friend bool operator==(const HealthCheckConfig&, const HealthCheckConfig&) = default;
};

// The class of failure a log pattern signals, in wire order.
enum class FailureClass : std::uint8_t {
    Oom,
    EngineArg,
    UnsupportedQuant,
    ModelLoad,
    ImagePull,
    DriverMismatch,
    BootTimeout,
    Preflight,
    RuntimeTimeout,
    NoProgress,
    Unknown,
};
std::string_view failure_class_name(FailureClass c);

struct FailurePattern {
    std::string id;
    FailureClass failure_class = FailureClass::Unknown;
    // Matched case-insensitively against engine log lines.
    std::string pattern;
    friend bool operator==(const FailurePattern&, const FailurePattern&) = default;
};

// Gigabytes per GPU.
struct VramClass {
    double physical_per_gpu_gb = 0;
    double reserved_per_gpu_gb = 0;
    friend bool operator==(const VramClass&, const VramClass&) = default;
};

enum class EngineRuntimeKind : std::uint8_t { Docker, Process };

enum class CudaDeviceOrder : std::uint8_t { PciBusId };

// The one engine policy action: impose a CUDA device order on the engines
// of the listed families ("*" matches every engine) under the listed runtimes.
struct CudaDeviceOrderAction {
    CudaDeviceOrder value = CudaDeviceOrder::PciBusId;
    std::vector<std::string> engine_families;
    std::vector<EngineRuntimeKind> runtimes;
    friend bool operator==(const CudaDeviceOrderAction&, const CudaDeviceOrderAction&) = default;
};
// Tagged by "type".
using EnginePolicyAction = std::variant<CudaDeviceOrderAction>;

struct LanRegistrySource {
    std::string host;
    std::uint16_t port = 0;
    std::string grant;
    std::string serving_node_id;
    friend bool operator==(const LanRegistrySource&, const LanRegistrySource&) = default;
};

struct LaunchEngine {
    std::optional<std::string> name;
    std::string docker_image;
    // JSON texts, parsed by the launch when it needs them.
    std::optional<std::string> args_map;
    std::optional<std::string> process_command;
    std::optional<std::string> health_check;
    std::vector<FailurePattern> failure_patterns;
    std::optional<LanRegistrySource> source;
    friend bool operator==(const LaunchEngine&, const LaunchEngine&) = default;
};

struct ModelRef {
    std::string hf_repo;
    // How the controller names where the model comes from.
    std::string source;
    std::optional<weights::WeightsManifest> manifest;
    bool downloadable = false;
    std::optional<std::string> revision;
    std::optional<std::string> gguf_file;
    friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

// Tagged by "kind".
struct OriginSource {
    friend bool operator==(const OriginSource&, const OriginSource&) = default;
};
struct PeerSource {
    std::string base_url;
    std::string grant;
    std::optional<std::string> source;
    friend bool operator==(const PeerSource&, const PeerSource&) = default;
};
struct UpstreamSource {
    std::string url;
    friend bool operator==(const UpstreamSource&, const UpstreamSource&) = default;
};
using ModelSourceRef = std::variant<OriginSource, PeerSource, UpstreamSource>;

// Tagged by "algorithm"; the digest's length and alphabet are checked where
// the plan is used.
struct ModelFileIntegrity {
    enum class Algorithm : std::uint8_t { Sha256, GitBlobSha1 };
    Algorithm algorithm = Algorithm::Sha256;
    std::string digest;
    friend bool operator==(const ModelFileIntegrity&, const ModelFileIntegrity&) = default;
};

struct ModelSourcePlanFile {
    std::string rel_path;
    std::uint64_t size_bytes = 0;
    ModelFileIntegrity integrity;
    std::vector<ModelSourceRef> sources;
    friend bool operator==(const ModelSourcePlanFile&, const ModelSourcePlanFile&) = default;
};

struct ModelSourcePlan {
    std::vector<ModelSourcePlanFile> files;
    friend bool operator==(const ModelSourcePlan&, const ModelSourcePlan&) = default;
};

struct LaunchRecipePayload {
    std::string name;
    std::vector<std::int64_t> gpu_ids;
    LaunchEngine engine;
    ModelRef model;
    // Document order is the order of the rendered arguments.
    boost::json::object recipe_params;
    std::optional<std::string> fixed_args;
    std::vector<EnginePolicyAction> engine_actions;
    std::optional<VramClass> vram;
    std::optional<std::string> hf_token;
    std::optional<ModelSourcePlan> source_plan;
    friend bool operator==(const LaunchRecipePayload&, const LaunchRecipePayload&) = default;
};

std::expected<ArgSource, json::Error> decode_arg_source(json::Input in);
std::expected<ArgMapping, json::Error> decode_arg_mapping(json::Input in);
std::expected<HealthCheckConfig, json::Error> decode_health_check_config(json::Input in);
std::expected<FailureClass, json::Error> decode_failure_class(json::Input in);
std::expected<FailurePattern, json::Error> decode_failure_pattern(json::Input in);
std::expected<VramClass, json::Error> decode_vram_class(json::Input in);
std::expected<EngineRuntimeKind, json::Error> decode_engine_runtime_kind(json::Input in);
std::expected<EnginePolicyAction, json::Error> decode_engine_policy_action(json::Input in);
std::expected<LanRegistrySource, json::Error> decode_lan_registry_source(json::Input in);
std::expected<LaunchEngine, json::Error> decode_launch_engine(json::Input in);
std::expected<ModelRef, json::Error> decode_model_ref(json::Input in);
std::expected<ModelSourceRef, json::Error> decode_model_source_ref(json::Input in);
std::expected<ModelFileIntegrity, json::Error> decode_model_file_integrity(json::Input in);
std::expected<ModelSourcePlanFile, json::Error> decode_model_source_plan_file(json::Input in);
std::expected<ModelSourcePlan, json::Error> decode_model_source_plan(json::Input in);
std::expected<LaunchRecipePayload, json::Error> decode_launch_recipe_payload(json::Input in);

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
inline constexpr std::size_t kMaxFailurePatternIdBytes = 64;

// 1 to 64 bytes of lower-case ASCII letters, digits, '.', '_' and '-', not
// starting with '.', '_' or '-'.
bool is_valid_failure_pattern_id(std::string_view id);

// The count first, then per pattern in order its id, a repeated id, its
// length and whether RE2 compiles it case-insensitively with its default
// memory limit; the first fault as its message. Patterns come from the
// controller, so they are only ever compiled by RE2 (linear-time matching,
// bounded memory) and never past the length limit; nothing compiled is kept.
std::expected<void, std::string> validate_failure_patterns(std::span<const FailurePattern> patterns);

}  // namespace corvane::args_map
