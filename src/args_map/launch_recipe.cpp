/*
 * Turns parsed JSON into the launch recipe types and, as a separate step, checks failure patterns.
 * Each record decoder fills a local value through a table that ties a wire key to a member and a
 * reader, and nested types are read by passing their own decoder as the reader, so the payload
 * decoder reaches down to single source entries. Enumerations and union tags are looked up in name
 * tables, and the index found selects the enumerator or the variant. Decoders check shape and type
 * only: no decoder calls validate_failure_patterns, so a decoded recipe may still hold patterns
 * that it refuses.
 */
#include "args_map/launch_recipe.h"

#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

namespace corvane::args_map {

namespace {

using json::Presence;

// Entry order must follow ArgSource, because the index found here is cast straight to the
// enumerator: "gpu.count" is at index 3, which is ArgSource::GpuCount.
constexpr std::string_view kArgSourceNames[] = {"model.hfRepo",  "model.localFile", "runtime.port", "gpu.count",
                                                "recipe.params", "fixed",           "default"};
// Used in both directions, by decode_failure_class to read and by failure_class_name to print, so
// a new class must be added at the same place here and in FailureClass.
constexpr std::string_view kFailureClassNames[] = {
    "oom",          "engine_arg", "unsupported_quant", "model_load",  "image_pull", "driver_mismatch",
    "boot_timeout", "preflight",  "runtime_timeout",   "no_progress", "unknown"};
constexpr std::string_view kEngineRuntimeKindNames[] = {"docker", "process"};
constexpr std::string_view kCudaDeviceOrderNames[] = {"pci_bus_id"};
constexpr std::string_view kEnginePolicyActionTags[] = {"cuda_device_order"};
// The positions are the case labels in decode_model_source_ref: 0 origin, 1 peer, and upstream
// through the default branch.
constexpr std::string_view kModelSourceRefTags[] = {"origin", "peer", "upstream"};
// The positions are the values of ModelFileIntegrity::Algorithm, with "sha256" at 0.
constexpr std::string_view kIntegrityTags[] = {"sha256", "git-blob-sha1"};

// E must number its enumerators from 0 without gaps, in the order of names. The compiler does not
// check this, so swapping two names would decode to the wrong enumerator without an error.
template <class E>
std::expected<E, json::Error> read_unit_enum(json::Input in, std::span<const std::string_view> names) {
    auto index = json::read_variant(in, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

std::expected<CudaDeviceOrder, json::Error> read_cuda_device_order(json::Input in) {
    return read_unit_enum<CudaDeviceOrder>(in, kCudaDeviceOrderNames);
}

// Accepts whatever JSON it is given, so an ArgMapping value can be a number, text, array or object
// and keeps its JSON type until it is rendered.
std::expected<boost::json::value, json::Error> read_any(json::Input in) { return in.value(); }

// An object kept whole, members in document order.
std::expected<boost::json::object, json::Error> read_object(json::Input in) {
    // Null is not an object either, so "recipeParams": null ends here as an error, while an absent
    // key leaves the member empty.
    if (!in->is_object()) return std::unexpected(json::invalid_type(in, "a map"));
    return in->get_object();
}

}  // namespace

// Indexes the table without a range check, so c must be a declared enumerator. ImagePull, with
// value 4, gives "image_pull".
std::string_view failure_class_name(FailureClass c) { return kFailureClassNames[static_cast<std::size_t>(c)]; }

std::expected<ArgSource, json::Error> decode_arg_source(json::Input in) {
    return read_unit_enum<ArgSource>(in, kArgSourceNames);
}

// The field table is also the positional form, so ["--port", "runtime.port", null, null] reads as
// flag "--port" with source RuntimePort. Inserting or reordering rows changes what such arrays
// mean. An explicit null for value ends up the same as no value at all.
std::expected<ArgMapping, json::Error> decode_arg_mapping(json::Input in) {
    ArgMapping m;
    auto e = json::read_record(
        in, {.name = "ArgMapping", .positional = true},
        {{"flag", Presence::required, json::into(m.flag, json::read_string)},
         {"source", Presence::required, json::into(m.source, decode_arg_source)},
         {"value", Presence::optional, json::into_optional(m.value, read_any)},
         {"negative_flag", Presence::optional, json::into_optional(m.negative_flag, json::read_string)}});
    // The record is read in its own statement, before the move here. Folding both into one call
    // would be unsafe, since C++ does not fix the order in which arguments are evaluated and m
    // could be moved before it is filled.
    return json::finish(std::move(e), std::move(m));
}

// The keys are spelled in snake case, unlike the camel case of LaunchEngine and the payload. The
// strings in each table are the wire names, so they cannot be derived from one common rule.
std::expected<HealthCheckConfig, json::Error> decode_health_check_config(json::Input in) {
    HealthCheckConfig c;
    auto e = json::read_record(in, {.name = "HealthCheckConfig", .positional = true},
                               {{"path", Presence::required, json::into(c.path, json::read_string)},
                                {"port_source", Presence::required, json::into(c.port_source, json::read_string)},
                                {"port", Presence::optional, json::into_optional(c.port, json::read_u16)}});
    return json::finish(std::move(e), std::move(c));
}

std::expected<FailureClass, json::Error> decode_failure_class(json::Input in) {
    return read_unit_enum<FailureClass>(in, kFailureClassNames);
}

// Checks only that the three members are present and have the right type. A class name outside the
// table is an error and does not fall back to Unknown, which is read only from the literal
// "unknown".
std::expected<FailurePattern, json::Error> decode_failure_pattern(json::Input in) {
    FailurePattern p;
    auto e =
        json::read_record(in, {.name = "FailurePattern", .positional = true},
                          {{"id", Presence::required, json::into(p.id, json::read_string)},
                           {"failure_class", Presence::required, json::into(p.failure_class, decode_failure_class)},
                           {"pattern", Presence::required, json::into(p.pattern, json::read_string)}});
    return json::finish(std::move(e), std::move(p));
}

// Takes the two numbers as they come, without comparing them, so reserved may equal or exceed
// physical here. memory_fraction_factor handles that by giving no factor; 24 physical and 6
// reserved would give 0.75.
std::expected<VramClass, json::Error> decode_vram_class(json::Input in) {
    VramClass v;
    auto e = json::read_record(
        in, {.name = "VramClass", .positional = true},
        {{"physical_per_gpu_gb", Presence::required, json::into(v.physical_per_gpu_gb, json::read_f64)},
         {"reserved_per_gpu_gb", Presence::required, json::into(v.reserved_per_gpu_gb, json::read_f64)}});
    return json::finish(std::move(e), std::move(v));
}

std::expected<EngineRuntimeKind, json::Error> decode_engine_runtime_kind(json::Input in) {
    return read_unit_enum<EngineRuntimeKind>(in, kEngineRuntimeKindNames);
}

// Reads the tag first, so an unknown type is refused before any other member is looked at. With a
// single tag in the table no branch on the index is needed; a second action type would need one
// here.
std::expected<EnginePolicyAction, json::Error> decode_engine_policy_action(json::Input in) {
    auto tag = json::read_tag(in, "EnginePolicyAction", "type", kEnginePolicyActionTags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    CudaDeviceOrderAction a;
    auto e = json::read_record(
        in.without_positions(), {.name = "variant EnginePolicyAction::CudaDeviceOrder", .tag = "type"},
        {{"value", Presence::required, json::into(a.value, read_cuda_device_order)},
         {"engine_families", Presence::required,
          json::into(a.engine_families, [](json::Input i) { return json::read_array(i, json::read_string); })},
         {"runtimes", Presence::required,
          json::into(a.runtimes, [](json::Input i) { return json::read_array(i, decode_engine_runtime_kind); })}});
    // Returned by hand because the result is the variant that wraps the action, not the record
    // that was filled.
    if (e) return std::unexpected(std::move(*e));
    return EnginePolicyAction(std::move(a));
}

std::expected<LanRegistrySource, json::Error> decode_lan_registry_source(json::Input in) {
    LanRegistrySource s;
    auto e =
        json::read_record(in, {.name = "LanRegistrySource", .positional = true},
                          {{"host", Presence::required, json::into(s.host, json::read_string)},
                           {"port", Presence::required, json::into(s.port, json::read_u16)},
                           {"grant", Presence::required, json::into(s.grant, json::read_string)},
                           {"servingNodeId", Presence::required, json::into(s.serving_node_id, json::read_string)}});
    return json::finish(std::move(e), std::move(s));
}

// argsMap and healthCheck are read as plain strings, so malformed JSON inside them does not fail
// the recipe here. failurePatterns uses into and not into_optional because its member is a vector:
// an absent key leaves it empty.
std::expected<LaunchEngine, json::Error> decode_launch_engine(json::Input in) {
    LaunchEngine g;
    auto e = json::read_record(
        in, {.name = "LaunchEngine", .positional = true},
        {{"name", Presence::optional, json::into_optional(g.name, json::read_string)},
         {"dockerImage", Presence::required, json::into(g.docker_image, json::read_string)},
         {"argsMap", Presence::optional, json::into_optional(g.args_map, json::read_string)},
         {"processCommand", Presence::optional, json::into_optional(g.process_command, json::read_string)},
         {"healthCheck", Presence::optional, json::into_optional(g.health_check, json::read_string)},
         {"failurePatterns", Presence::optional,
          json::into(g.failure_patterns, [](json::Input i) { return json::read_array(i, decode_failure_pattern); })},
         {"source", Presence::optional, json::into_optional(g.source, decode_lan_registry_source)}});
    return json::finish(std::move(e), std::move(g));
}

// hfRepo, source and downloadable must be present; the false default of downloadable does not
// stand in for a missing key. A manifest that is present but does not decode fails the whole
// model.
std::expected<ModelRef, json::Error> decode_model_ref(json::Input in) {
    ModelRef m;
    auto e = json::read_record(
        in, {.name = "ModelRef", .positional = true},
        {{"hfRepo", Presence::required, json::into(m.hf_repo, json::read_string)},
         {"source", Presence::required, json::into(m.source, json::read_string)},
         {"manifest", Presence::optional, json::into_optional(m.manifest, weights::decode_weights_manifest)},
         {"downloadable", Presence::required, json::into(m.downloadable, json::read_bool)},
         {"revision", Presence::optional, json::into_optional(m.revision, json::read_string)},
         {"ggufFile", Presence::optional, json::into_optional(m.gguf_file, json::read_string)}});
    return json::finish(std::move(e), std::move(m));
}

// Works in two passes over the same object: the tag picks the variant, then that variant's own
// table reads the rest. The variant tables are not marked positional, so the array form is not
// enabled for them.
std::expected<ModelSourceRef, json::Error> decode_model_source_ref(json::Input in) {
    auto tag = json::read_tag(in, "ModelSourceRef", "kind", kModelSourceRefTags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    const json::Input fields = in.without_positions();
    switch (*tag) {
        case 0: {
            // Origin has no members besides its tag, hence the empty table. The record is still
            // read so that an error from it is reported like those of the other variants.
            auto e = json::read_record(fields, {.name = "variant ModelSourceRef::Origin", .tag = "kind"},
                                       std::span<const json::Field>());
            if (e) return std::unexpected(std::move(*e));
            return OriginSource{};
        }
        case 1: {
            PeerSource p;
            auto e =
                json::read_record(fields, {.name = "variant ModelSourceRef::Peer", .tag = "kind"},
                                  {{"baseUrl", Presence::required, json::into(p.base_url, json::read_string)},
                                   {"grant", Presence::required, json::into(p.grant, json::read_string)},
                                   {"source", Presence::optional, json::into_optional(p.source, json::read_string)}});
            if (e) return std::unexpected(std::move(*e));
            return p;
        }
        // Takes every index above 1, which today is only "upstream". A tag added to
        // kModelSourceRefTags without its own case would be read as an upstream source.
        default: {
            UpstreamSource u;
            auto e = json::read_record(fields, {.name = "variant ModelSourceRef::Upstream", .tag = "kind"},
                                       {{"url", Presence::required, json::into(u.url, json::read_string)}});
            if (e) return std::unexpected(std::move(*e));
            return u;
        }
    }
}

// Both variants hold just a digest, so one struct and one table serve them, and the tag is kept as
// the algorithm: "git-blob-sha1" is index 1, GitBlobSha1.
std::expected<ModelFileIntegrity, json::Error> decode_model_file_integrity(json::Input in) {
    auto tag = json::read_tag(in, "ModelFileIntegrity", "algorithm", kIntegrityTags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    ModelFileIntegrity i;
    i.algorithm = static_cast<ModelFileIntegrity::Algorithm>(*tag);
    const std::string_view name =
        *tag == 0 ? "variant ModelFileIntegrity::Sha256" : "variant ModelFileIntegrity::GitBlobSha1";
    auto e = json::read_record(in.without_positions(), {.name = name, .tag = "algorithm"},
                               {{"digest", Presence::required, json::into(i.digest, json::read_string)}});
    return json::finish(std::move(e), std::move(i));
}

// The lambda adapts read_array, which also needs an element reader, to the one-argument reader
// that into takes. The sources are stored as a list of variants, so one file can mix origin, peer
// and upstream entries.
std::expected<ModelSourcePlanFile, json::Error> decode_model_source_plan_file(json::Input in) {
    ModelSourcePlanFile f;
    auto e = json::read_record(in, {.name = "ModelSourcePlanFile", .positional = true},
                               {{"relPath", Presence::required, json::into(f.rel_path, json::read_string)},
                                {"sizeBytes", Presence::required, json::into(f.size_bytes, json::read_u64)},
                                {"integrity", Presence::required, json::into(f.integrity, decode_model_file_integrity)},
                                {"sources", Presence::required, json::into(f.sources, [](json::Input i) {
                                     return json::read_array(i, decode_model_source_ref);
                                 })}});
    return json::finish(std::move(e), std::move(f));
}

std::expected<ModelSourcePlan, json::Error> decode_model_source_plan(json::Input in) {
    ModelSourcePlan p;
    auto e = json::read_record(in, {.name = "ModelSourcePlan", .positional = true},
                               {{"files", Presence::required, json::into(p.files, [](json::Input i) {
                                     return json::read_array(i, decode_model_source_plan_file);
                                 })}});
    return json::finish(std::move(e), std::move(p));
}

// The top of the decoding tree: a fault in a nested type, down to one source of one plan file,
// fails the whole recipe. gpuIds are taken as signed integers with no check here for negative or
// repeated ids.
std::expected<LaunchRecipePayload, json::Error> decode_launch_recipe_payload(json::Input in) {
    LaunchRecipePayload r;
    auto e = json::read_record(
        in, {.name = "LaunchRecipePayload", .positional = true},
        {{"name", Presence::required, json::into(r.name, json::read_string)},
         {"gpuIds", Presence::required,
          json::into(r.gpu_ids, [](json::Input i) { return json::read_array(i, json::read_i64); })},
         {"engine", Presence::required, json::into(r.engine, decode_launch_engine)},
         {"model", Presence::required, json::into(r.model, decode_model_ref)},
         {"recipeParams", Presence::optional, json::into(r.recipe_params, read_object)},
         {"fixedArgs", Presence::optional, json::into_optional(r.fixed_args, json::read_string)},
         {"engineActions", Presence::optional,
          json::into(r.engine_actions, [](json::Input i) { return json::read_array(i, decode_engine_policy_action); })},
         {"vram", Presence::optional, json::into_optional(r.vram, decode_vram_class)},
         {"hfToken", Presence::optional, json::into_optional(r.hf_token, json::read_string)},
         {"sourcePlan", Presence::optional, json::into_optional(r.source_plan, decode_model_source_plan)}});
    return json::finish(std::move(e), std::move(r));
}

// The empty test has to come first, because front() on an empty view is undefined. "oom.cuda-1"
// passes, "-oom" fails on its first byte and "OOM" fails in the loop.
bool is_valid_failure_pattern_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxFailurePatternIdBytes) return false;
    if (id.front() == '.' || id.front() == '_' || id.front() == '-') return false;
    for (char c : id) {
        // Explicit ranges keep the test independent of the locale, and bytes of non-ASCII
        // characters fail it whether char is signed or not.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<void, std::string> validate_failure_patterns(std::span<const FailurePattern> patterns) {
    // Checked before the loop, so a call never compiles more than 32 expressions; exactly 32
    // entries pass.
    if (patterns.size() > kMaxFailurePatterns)
        return std::unexpected(fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns));
    // Holds views into the ids of the caller's patterns, without copies; they stay valid because
    // the span is not changed during the call.
    std::set<std::string_view> ids;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const FailurePattern& p = patterns[i];
        if (!is_valid_failure_pattern_id(p.id))
            return std::unexpected(fmt::format("failurePatterns[{}] has an invalid id", i));
        // insert reports false in second when the id is already there, so the later of two equal
        // ids is the one named. The id can be quoted in the message because the check above has
        // limited its length and characters, whereas an invalid id is reported by index only.
        if (!ids.insert(p.id).second)
            return std::unexpected(fmt::format("failurePatterns[{}] duplicates id {}", i, p.id));
        // Counts bytes, not characters: 512 pass, 513 fail. An empty expression is refused because
        // it would match any log line.
        if (p.pattern.empty() || p.pattern.size() > kMaxFailurePatternBytes)
            return std::unexpected(fmt::format("failurePatterns[{}] has an invalid length", i));
        // Quiet: a bad pattern is the controller's fault, answered in the
        // command's error, not logged by RE2 on stderr.
        RE2::Options options(RE2::Quiet);
        // Case folding is part of compiling an expression, so the check is made with the same
        // setting that matching uses.
        options.set_case_sensitive(false);
        const RE2 compiled(re2::StringPiece(p.pattern.data(), p.pattern.size()), options);
        // RE2 does not throw on a bad expression; it records the fault, so ok() must be asked. The
        // error text belongs to compiled and is copied into the message before compiled goes out
        // of scope.
        if (!compiled.ok())
            return std::unexpected(fmt::format("failurePatterns[{}] is invalid: {}", i, compiled.error()));
    }
    return {};
}

}  // namespace corvane::args_map
