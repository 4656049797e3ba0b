// The payloads of the stage-operation commands and of
// "cmd:describe_model_files", each with its decoder. Keys a payload does not
// name are skipped, except in DescribeModelFilesPayload; every payload is
// also accepted as an array of its fields in table order. A handler decodes
// its payload before any other step and answers a decoder fault as a bad
// payload carrying the decoder's text.
//
// Nothing here blocks or does I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args_map/launch_recipe.h"
#include "json/decode.h"
#include "json/error.h"
#include "modules/bandwidth/inference_pressure.h"

namespace corvane::staging {

// The cache a staging writes into.
enum class TargetStorage : std::uint8_t { Primary, Shared };
// "primary" / "shared": the wire form, the only one accepted as input.
std::string_view target_storage_name(TargetStorage t);
// "Primary" / "Shared", for log lines.
std::string_view target_storage_log_name(TargetStorage t);

// The engine image to stage with the model.
struct StageEngine {
    std::string docker_image;
    std::optional<args_map::LanRegistrySource> source;
    friend bool operator==(const StageEngine&, const StageEngine&) = default;
};

// "cmd:stage_resources".
struct StageResourcesPayload {
    args_map::ModelRef model;
    std::optional<StageEngine> engine;
    std::optional<std::string> hf_token;
    std::optional<args_map::ModelSourcePlan> source_plan;
    bool direct_download = false;
    TargetStorage target_storage = TargetStorage::Primary;
    std::string operation_id;
    // Bytes per second; 0 means no limit.
    std::optional<std::uint64_t> max_bytes_per_second;
    // Absent or 0 means the default connection count.
    std::optional<std::uint64_t> max_connections;
    friend bool operator==(const StageResourcesPayload&, const StageResourcesPayload&) = default;
};

// "cmd:cancel_stage_resources".
struct StageControlCommand {
    std::string operation_id;
    TargetStorage target_storage = TargetStorage::Primary;
    bool purge = false;
    // The handler requires it when purge is set.
    std::optional<std::string> repo_id;
    friend bool operator==(const StageControlCommand&, const StageControlCommand&) = default;
};

// "cmd:update_stage_limits". Zero values decode; the handler refuses them.
struct StageOperationLimits {
    std::string operation_id;
    // No value: no limit. Its slot is needed in the array form (null allowed).
    std::optional<std::uint64_t> max_bytes_per_second;
    std::uint64_t max_connections = 0;
    friend bool operator==(const StageOperationLimits&, const StageOperationLimits&) = default;
};

// "cmd:extend_stage_sources".
struct ExtendStageSourcesPayload {
    std::string operation_id;
    std::vector<args_map::ModelSourceRef> sources;
    friend bool operator==(const ExtendStageSourcesPayload&, const ExtendStageSourcesPayload&) = default;
};

// "cmd:describe_model_files"; the handler checks both texts further.
struct DescribeModelFilesPayload {
    std::string hf_repo;
    std::string revision;
    friend bool operator==(const DescribeModelFilesPayload&, const DescribeModelFilesPayload&) = default;
};

std::expected<TargetStorage, json::Error> decode_target_storage(json::Input in);
std::expected<StageEngine, json::Error> decode_stage_engine(json::Input in);
std::expected<StageResourcesPayload, json::Error> decode_stage_resources_payload(json::Input in);
std::expected<StageControlCommand, json::Error> decode_stage_control_command(json::Input in);
std::expected<StageOperationLimits, json::Error> decode_stage_operation_limits(json::Input in);
std::expected<bandwidth::InferencePressure, json::Error> decode_inference_pressure(json::Input in);
std::expected<ExtendStageSourcesPayload, json::Error> decode_extend_stage_sources_payload(json::Input in);
std::expected<DescribeModelFilesPayload, json::Error> decode_describe_model_files_payload(json::Input in);

}  // namespace corvane::staging
