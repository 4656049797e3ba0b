/*
 * Turns the JSON arguments of the staging commands into typed structs. Each record decoder fills a
 * local struct through a table that ties a key to a presence rule and to a reader for one member,
 * and json::finish then joins the outcome of that read with the filled struct. The decoders nest:
 * a stage request reads its engine and target storage with decoders from here, and its model and
 * source plan with those of args_map. Calls share no mutable state, so each decoder can be used on
 * its own.
 */
#include "modules/staging/payloads.h"

namespace corvane::staging {

namespace {

using json::Presence;

// Indexed by the enumerator's value, so the order must follow TargetStorage: Primary is 0 and
// Shared is 1. decode_target_storage casts a position in this table back to the enum, so
// reordering it would change both input and output.
constexpr std::string_view kTargetStorageNames[] = {"primary", "shared"};
constexpr std::string_view kTargetStorageLogNames[] = {"Primary", "Shared"};

}  // namespace

// The value is used as an index without a range check, so it must be one of the declared
// enumerators.
std::string_view target_storage_name(TargetStorage t) { return kTargetStorageNames[static_cast<std::size_t>(t)]; }
std::string_view target_storage_log_name(TargetStorage t) {
    return kTargetStorageLogNames[static_cast<std::size_t>(t)];
}

// Yields the position of the matching name, which is also the enumerator's value: "shared" is
// found at 1 and becomes TargetStorage::Shared.
std::expected<TargetStorage, json::Error> decode_target_storage(json::Input in) {
    auto index = json::read_variant(in, kTargetStorageNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<TargetStorage>(*index);
}

std::expected<StageEngine, json::Error> decode_stage_engine(json::Input in) {
    StageEngine s;
    auto e = json::read_record(
        in, {.name = "StageEngine", .positional = true},
        {{"dockerImage", Presence::required, json::into(s.docker_image, json::read_string)},
         {"source", Presence::optional, json::into_optional(s.source, args_map::decode_lan_registry_source)}});
    // The struct is moved out only here, after read_record has run the readers that write into its
    // members.
    return json::finish(std::move(e), std::move(s));
}

// Table order is also the array form's order: the model is slot 0, targetStorage slot 5 and
// operationId slot 6. An entry inserted in the middle would shift the slots after it for senders
// of arrays. An absent directDownload keeps the struct's false, while the other optional fields
// stay without a value.
std::expected<StageResourcesPayload, json::Error> decode_stage_resources_payload(json::Input in) {
    StageResourcesPayload p;
    auto e = json::read_record(
        in, {.name = "StageResourcesPayload", .positional = true},
        {{"model", Presence::required, json::into(p.model, args_map::decode_model_ref)},
         {"engine", Presence::optional, json::into_optional(p.engine, decode_stage_engine)},
         {"hfToken", Presence::optional, json::into_optional(p.hf_token, json::read_string)},
         {"sourcePlan", Presence::optional, json::into_optional(p.source_plan, args_map::decode_model_source_plan)},
         {"directDownload", Presence::optional, json::into(p.direct_download, json::read_bool)},
         {"targetStorage", Presence::required, json::into(p.target_storage, decode_target_storage)},
         {"operationId", Presence::required, json::into(p.operation_id, json::read_string)},
         {"maxBytesPerSecond", Presence::optional, json::into_optional(p.max_bytes_per_second, json::read_u64)},
         {"maxConnections", Presence::optional, json::into_optional(p.max_connections, json::read_u64)}});
    return json::finish(std::move(e), std::move(p));
}

// An absent purge keeps the default false. A purge without a repoId still decodes, because the
// table cannot express that one field depends on another.
std::expected<StageControlCommand, json::Error> decode_stage_control_command(json::Input in) {
    StageControlCommand c;
    auto e =
        json::read_record(in, {.name = "StageControlCommand", .positional = true},
                          {{"operationId", Presence::required, json::into(c.operation_id, json::read_string)},
                           {"targetStorage", Presence::required, json::into(c.target_storage, decode_target_storage)},
                           {"purge", Presence::optional, json::into(c.purge, json::read_bool)},
                           {"repoId", Presence::optional, json::into_optional(c.repo_id, json::read_string)}});
    return json::finish(std::move(e), std::move(c));
}

// The byte limit sits between two required fields, so an array must fill its slot to reach the
// connection count: ["op", null, 4] means no byte limit and 4 connections.
std::expected<StageOperationLimits, json::Error> decode_stage_operation_limits(json::Input in) {
    StageOperationLimits l;
    auto e = json::read_record(
        in, {.name = "StageOperationLimits", .positional = true},
        {{"operationId", Presence::required, json::into(l.operation_id, json::read_string)},
         {"maxBytesPerSecond", Presence::positional, json::into_optional(l.max_bytes_per_second, json::read_u64)},
         {"maxConnections", Presence::required, json::into(l.max_connections, json::read_u64)}});
    return json::finish(std::move(e), std::move(l));
}

std::expected<bandwidth::InferencePressure, json::Error> decode_inference_pressure(json::Input in) {
    bandwidth::InferencePressure p;
    auto e = json::read_record(
        in, {.name = "InferencePressure", .positional = true},
        {{"active", Presence::required, json::into(p.active, json::read_bool)},
         {"mode", Presence::optional, json::into(p.mode, json::read_string)},
         {"floorBytesPerSecond", Presence::optional, json::into_optional(p.floor_bytes_per_second, json::read_u64)}});
    return json::finish(std::move(e), std::move(p));
}

std::expected<ExtendStageSourcesPayload, json::Error> decode_extend_stage_sources_payload(json::Input in) {
    ExtendStageSourcesPayload p;
    auto e = json::read_record(in, {.name = "ExtendStageSourcesPayload", .positional = true},
                               {{"operationId", Presence::required, json::into(p.operation_id, json::read_string)},
                                {"sources", Presence::required, json::into(p.sources, [](json::Input i) {
                                     // Binds the element decoder, so that json::into gets a reader
                                     // that needs the input alone.
                                     return json::read_array(i, args_map::decode_model_source_ref);
                                 })}});
    return json::finish(std::move(e), std::move(p));
}

// Both texts are required, and an extra key makes the whole payload fail: adding "x": 1 beside a
// valid hfRepo and revision is refused.
std::expected<DescribeModelFilesPayload, json::Error> decode_describe_model_files_payload(json::Input in) {
    DescribeModelFilesPayload p;
    auto e =
        json::read_record(in, {.name = "DescribeModelFilesPayload", .deny_unknown_fields = true, .positional = true},
                          {{"hfRepo", Presence::required, json::into(p.hf_repo, json::read_string)},
                           {"revision", Presence::required, json::into(p.revision, json::read_string)}});
    return json::finish(std::move(e), std::move(p));
}

}  // namespace corvane::staging
