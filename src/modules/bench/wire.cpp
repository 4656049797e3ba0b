/*
 * Turns the controller's JSON commands into typed records and builds the JSON objects for the
 * progress and completion events. Each decoder gives read_record a table that ties keys to readers
 * writing straight into a local record, and the record is returned only when no error came back;
 * the run command nests the run, engine and model decoders this way. Completion payloads begin
 * with the node and run ids, after which a visitor adds the keys of the outcome at hand. Nothing
 * is kept between calls, and the objects keep their keys in insertion order.
 */
#include "modules/bench/wire.h"

#include <cmath>

namespace corvane::bench {

namespace {

using json::Presence;

// Values handed on to the launch or the harness exactly as received.
std::expected<boost::json::value, json::Error> wire_read_any(json::Input in) { return in.value(); }

std::expected<std::vector<std::int64_t>, json::Error> wire_read_i64_list(json::Input in) {
    return json::read_array(in, json::read_i64);
}

// Gives the list read the one-argument shape that the record tables expect of a reader, with
// decode_bench_run applied to the elements.
std::expected<std::vector<BenchRun>, json::Error> wire_read_runs(json::Input in) {
    return json::read_array(in, decode_bench_run);
}

std::expected<std::vector<args_map::EnginePolicyAction>, json::Error> wire_read_actions(json::Input in) {
    return json::read_array(in, args_map::decode_engine_policy_action);
}

// A list that is empty when absent: null counts as absent here too, unlike
// the launch recipe's own list members.
json::FieldReader wire_into_patterns(std::vector<args_map::FailurePattern>& out) {
    // The reader holds a reference to the caller's vector, so it must not outlive the record being
    // decoded. It is used inside the read_record call of decode_engine_payload, while that record
    // is still a local.
    return [&out](json::Input in) -> std::optional<json::Error> {
        if (in->is_null()) {
            out.clear();
            return std::nullopt;
        }
        auto patterns = json::read_array(in, args_map::decode_failure_pattern);
        if (!patterns) return std::move(patterns.error());
        // The vector is replaced only after the whole list has decoded; on an error it keeps what
        // it held before.
        out = std::move(*patterns);
        return std::nullopt;
    };
}

// Shared by the field table and the loop that collects the other keys in decode_model_payload. If
// the two used different spellings, the repository would also end up in the extra keys.
constexpr std::string_view kHfRepoKey = "hfRepo";

}  // namespace

// The left name is looked up in the harness columns, the right one is written to the payload. A
// column missing from this table is silently left out of the event. A new text column must also be
// named in append_mapped_columns, which otherwise treats it as numeric and sends null for a
// string.
const std::array<std::pair<std::string_view, std::string_view>, 24> bench_metric_keys{{
    {"ttft_ms", "ttftMs"},
    {"tokens_per_sec_single", "tokensPerSecSingle"},
    {"tokens_per_sec_multi", "tokensPerSecMulti"},
    {"ttft_p50_ms", "ttftP50Ms"},
    {"ttft_p99_ms", "ttftP99Ms"},
    {"itl_p50_ms", "itlP50Ms"},
    {"itl_p99_ms", "itlP99Ms"},
    {"e2e_p50_ms", "e2eP50Ms"},
    {"e2e_p99_ms", "e2eP99Ms"},
    {"goodput_rps", "goodputRps"},
    {"goodput_concurrency", "goodputConcurrency"},
    {"slo_version", "sloVersion"},
    {"avg_power_w", "avgPowerW"},
    {"max_power_w", "maxPowerW"},
    {"c_slo_max", "cSloMax"},
    {"kv_capacity", "kvCapacity"},
    {"cv_primary", "cvPrimary"},
    {"error_rate_max", "errorRateMax"},
    {"completion_integrity", "completionIntegrity"},
    {"vram_peak_gb", "vramPeakGb"},
    {"pruned_rung", "prunedRung"},
    {"pruned_bar_metric", "prunedBarMetric"},
    {"pruned_bar_value", "prunedBarValue"},
    {"incumbent_benchmark_id", "incumbentBenchmarkId"},
}};

std::expected<CorpusSpec, json::Error> decode_corpus_spec(json::Input in) {
    CorpusSpec c;
    // The table's readers refer to fields of the local record, so the record is moved out only
    // afterwards, in the finish call.
    auto e = json::read_record(in, {.name = "CorpusSpec"},
                               {{"sha256", Presence::optional, json::into_optional(c.sha256, json::read_string)},
                                {"size", Presence::optional, json::into_optional(c.size, json::read_u64)}});
    return json::finish(std::move(e), std::move(c));
}

std::expected<BenchRun, json::Error> decode_bench_run(json::Input in) {
    BenchRun r;
    auto e = json::read_record(in, {.name = "BenchRun"},
                               {{"benchmarkId", Presence::required, json::into(r.benchmark_id, json::read_i64)},
                                {"resultId", Presence::required, json::into(r.result_id, json::read_i64)},
                                {"loadProfile", Presence::required, json::into(r.load_profile, json::read_string)},
                                {"pruning", Presence::optional, json::into_optional(r.pruning, wire_read_any)},
                                {"corpus", Presence::optional, json::into_optional(r.corpus, decode_corpus_spec)}});
    return json::finish(std::move(e), std::move(r));
}

std::expected<ModelPayload, json::Error> decode_model_payload(json::Input in) {
    ModelPayload m;
    auto e = json::read_record(in, {.name = "ModelPayload"},
                               {{kHfRepoKey, Presence::required, json::into(m.hf_repo, json::read_string)}});
    // Checked here instead of through json::finish because the record is not complete yet: the
    // remaining keys are still to be collected, and that is pointless once the required one has
    // failed.
    if (e) return std::unexpected(std::move(*e));
    // Everything else belongs to the launch's model record, which reads it.
    for (const auto& occurrence : in.keys()) {
        if (occurrence.key == kHfRepoKey) continue;
        // Should a key occur more than once, the later value replaces the earlier one, while the
        // key keeps its first position.
        m.extra[occurrence.key] = *occurrence.value;
    }
    return m;
}

std::expected<EnginePayload, json::Error> decode_engine_payload(json::Input in) {
    EnginePayload g;
    // Only the image is required. The members read with wire_read_any are not checked for shape
    // here, so a malformed one passes this decoder and has to be dealt with by whatever reads it
    // later.
    auto e = json::read_record(
        in, {.name = "EnginePayload"},
        {{"name", Presence::optional, json::into_optional(g.name, json::read_string)},
         {"dockerImage", Presence::required, json::into(g.docker_image, json::read_string)},
         {"argsMap", Presence::optional, json::into_optional(g.args_map, wire_read_any)},
         {"processCommand", Presence::optional, json::into_optional(g.process_command, wire_read_any)},
         {"healthCheck", Presence::optional, json::into_optional(g.health_check, wire_read_any)},
         {"failurePatterns", Presence::optional, wire_into_patterns(g.failure_patterns)},
         {"source", Presence::optional, json::into_optional(g.source, wire_read_any)}});
    return json::finish(std::move(e), std::move(g));
}

std::expected<RunBenchmarkPayload, json::Error> decode_run_benchmark_payload(json::Input in) {
    RunBenchmarkPayload p;
    // Nested decoders run as part of this read, so an error inside a run, the engine or the model
    // fails the whole command and no partly filled payload gets out.
    auto e = json::read_record(
        in, {.name = "RunBenchmarkPayload"},
        {{"runs", Presence::required, json::into(p.runs, wire_read_runs)},
         {"recipeId", Presence::required, json::into(p.recipe_id, json::read_i64)},
         {"engine", Presence::required, json::into(p.engine, decode_engine_payload)},
         {"model", Presence::required, json::into(p.model, decode_model_payload)},
         {"recipeParams", Presence::optional, json::into_optional(p.recipe_params, wire_read_any)},
         {"fixedArgs", Presence::optional, json::into_optional(p.fixed_args, wire_read_any)},
         {"maxParallelRequests", Presence::optional, json::into_optional(p.max_parallel_requests, json::read_u32)},
         {"gpuIds", Presence::optional, json::into_optional(p.gpu_ids, wire_read_i64_list)},
         {"engineActions", Presence::optional, json::into_optional(p.engine_actions, wire_read_actions)},
         {"objective", Presence::optional, json::into_optional(p.objective, wire_read_any)},
         {"vram", Presence::optional, json::into_optional(p.vram, wire_read_any)},
         {"hfToken", Presence::optional, json::into_optional(p.hf_token, wire_read_any)}});
    return json::finish(std::move(e), std::move(p));
}

std::expected<CancelBenchmarkPayload, json::Error> decode_cancel_benchmark_payload(json::Input in) {
    CancelBenchmarkPayload c;
    // Because the positional form is accepted, the order of these rows is part of the wire format:
    // [12, 34] means benchmark 12 and result 34. Swapping the rows would still decode, but with
    // the two ids exchanged.
    auto e = json::read_record(in, {.name = "CancelBenchmarkPayload", .positional = true},
                               {{"benchmarkId", Presence::required, json::into(c.benchmark_id, json::read_i64)},
                                {"resultId", Presence::required, json::into(c.result_id, json::read_i64)}});
    return json::finish(std::move(e), std::move(c));
}

std::expected<CancelBenchmarkSessionPayload, json::Error> decode_cancel_benchmark_session_payload(json::Input in) {
    CancelBenchmarkSessionPayload c;
    // The one-row table makes the array form a single element, such as [12].
    auto e = json::read_record(in, {.name = "CancelBenchmarkSessionPayload", .positional = true},
                               {{"benchmarkId", Presence::required, json::into(c.benchmark_id, json::read_i64)}});
    return json::finish(std::move(e), std::move(c));
}

std::vector<std::int64_t> session_gpu_ids(const RunBenchmarkPayload& request) {
    if (request.gpu_ids) return *request.gpu_ids;
    // The braces build a list with the one element 0, not a list of zero elements.
    return {0};
}

// An absent column and a column of the wrong type come out differently: the first adds no key, the
// second adds the key with null. For example, {"ttft_ms": 12.5, "slo_version": 3} adds ttftMs as
// 12.5 and sloVersion as null, and nothing for the other columns.
void append_mapped_columns(boost::json::object& out, const boost::json::value& columns) {
    const auto* source = columns.if_object();
    if (!source) return;
    for (const auto& [column, key] : bench_metric_keys) {
        const auto* value = source->if_contains(column);
        if (!value) continue;
        const bool text_column = column == "slo_version" || column == "pruned_bar_metric";
        // is_number accepts signed, unsigned and floating values alike, but not booleans, so true
        // in a numeric column becomes null.
        const bool kept = text_column ? value->is_string() : value->is_number();
        out[key] = kept ? *value : boost::json::value(nullptr);
    }
}

double duration_seconds(std::chrono::nanoseconds elapsed) {
    // Zero and negative spans both count as 0. The integer division drops the part below a
    // millisecond before any rounding: 1,239,999,999 ns is 1239 ms and ends up as 1.24, while 125
    // ms is exactly 12.5 hundredths and ends up as 0.13.
    const std::int64_t millis = elapsed.count() <= 0 ? 0 : elapsed.count() / 1'000'000;
    const double seconds = static_cast<double>(millis) / 1000.0;
    // std::round takes halves away from zero, as the wire form wants.
    return std::round(seconds * 100.0) / 100.0;
}

boost::json::object bench_progress_payload(std::string_view node_id, const BenchProgressState& state) {
    boost::json::object out;
    out["nodeId"] = node_id;
    out["benchmarkId"] = state.benchmark_id;
    out["resultId"] = state.result_id;
    out["phase"] = state.phase;
    // The key is always sent, with null for an unknown concurrency, whereas the engine object
    // below is left out altogether while there is no engine.
    out["concurrency"] = state.concurrency ? boost::json::value(*state.concurrency) : boost::json::value(nullptr);
    if (state.engine) {
        boost::json::object engine;
        engine["dockerContainerId"] = state.engine->docker_container_id;
        engine["apiPort"] = state.engine->api_port;
        out["engine"] = std::move(engine);
    }
    return out;
}

namespace {

// Keeps the key in the payload with an explicit null, so a reader can tell an unset clock lock
// from a field that was not sent.
boost::json::value wire_optional_u32(const std::optional<std::uint32_t>& v) {
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

boost::json::object wire_telemetry_object(const GpuTelemetrySnapshot& t) {
    boost::json::object out;
    out["driverVersion"] = t.driver_version;
    out["powerLimitW"] = t.power_limit_w;
    out["powerMaxLimitW"] = t.power_max_limit_w;
    out["smClockLockedMhz"] = wire_optional_u32(t.sm_clock_locked_mhz);
    out["smClockMaxMhz"] = t.sm_clock_max_mhz;
    out["memClockLockedMhz"] = wire_optional_u32(t.mem_clock_locked_mhz);
    out["nvlinkPresent"] = t.nvlink_present;
    return out;
}

// The part common to the three outcomes that carry measurements: success, disqualified and
// dominated. The metrics stay nested under one key, while the harness columns are flattened into
// the payload itself. Assignment by key means a mapped column would overwrite a key of the same
// name written earlier.
void wire_append_measured(boost::json::object& out, const boost::json::value& metrics,
                          const boost::json::value& columns, const BenchRun& run) {
    out["metrics"] = metrics;
    append_mapped_columns(out, columns);
    out["loadProfile"] = run.load_profile;
}

void wire_append_error_logs(boost::json::object& out, const std::optional<std::string>& logs) {
    // Only a missing log drops the key; an empty log is still sent as an empty string.
    if (logs) out["errorLogs"] = *logs;
}

// Visitor with one overload per outcome, each writing its status and further keys into the payload
// begun by the caller. std::visit needs a match for every alternative, so an outcome type added to
// the variant does not compile until it is handled here. The visitor holds references and must not
// outlive the visit.
struct WireOutcomeKeys {
    boost::json::object& out;
    const BenchRun& run;

    void operator()(const BenchSuccess& s) const {
        out["status"] = "success";
        wire_append_measured(out, s.metrics, s.columns, run);
        // Sent even without warnings, as an empty array.
        boost::json::array warnings;
        for (const auto& w : s.env_warnings) warnings.emplace_back(w);
        out["envWarnings"] = std::move(warnings);
    }
    void operator()(const BenchDisqualified& d) const {
        out["status"] = "disqualified";
        // The kind is fixed because a disqualified run did produce measurements, which follow
        // below; the error text appears only when a reason was recorded.
        out["failureKind"] = bench_failure_kind_name(BenchFailureKind::Recipe);
        wire_append_measured(out, d.metrics, d.columns, run);
        if (d.reason) out["error"] = *d.reason;
    }
    void operator()(const BenchDominated& d) const {
        out["status"] = "dominated";
        wire_append_measured(out, d.metrics, d.columns, run);
    }
    void operator()(const BenchFailed& f) const {
        out["status"] = "failed";
        out["failureKind"] = bench_failure_kind_name(f.kind);
        // Class, pattern and evidence line come from the classifier and are absent together when
        // it found nothing. With a classification but no pattern id, only the pattern key is
        // missing.
        if (f.classification) {
            out["failureClass"] = args_map::failure_class_name(f.classification->failure_class);
            if (f.classification->pattern_id) out["failurePatternId"] = *f.classification->pattern_id;
            out["failureEvidenceLine"] = f.classification->evidence_line;
        }
        out["error"] = f.error;
        wire_append_error_logs(out, f.error_logs);
    }
    void operator()(const BenchOom& o) const {
        out["status"] = "oom";
        // Set even without a classification, since the outcome type itself already says out of
        // memory. The class inside a classification is not consulted here; only its pattern id and
        // evidence line are used.
        out["failureClass"] = args_map::failure_class_name(FailureClass::Oom);
        out["failureKind"] = bench_failure_kind_name(BenchFailureKind::Recipe);
        out["error"] = o.error;
        if (o.classification) {
            if (o.classification->pattern_id) out["failurePatternId"] = *o.classification->pattern_id;
            out["failureEvidenceLine"] = o.classification->evidence_line;
        }
        wire_append_error_logs(out, o.error_logs);
    }
};

}  // namespace

boost::json::object bench_complete_payload(std::string_view node_id, const BenchRun& run,
                                           std::chrono::nanoseconds elapsed,
                                           const std::optional<GpuTelemetrySnapshot>& telemetry,
                                           const BenchOutcome& outcome) {
    boost::json::object out;
    out["nodeId"] = node_id;
    out["benchmarkId"] = run.benchmark_id;
    out["resultId"] = run.result_id;
    out["durationSeconds"] = duration_seconds(elapsed);
    // Without a snapshot the key is omitted, not sent as null.
    if (telemetry) out["gpuTelemetry"] = wire_telemetry_object(*telemetry);
    // The visitor writes into the same object, so the outcome's keys follow the head.
    std::visit(WireOutcomeKeys{out, run}, outcome);
    return out;
}

// Reported as a failed run so that the result still gets a completion. The notRun key, which
// bench_complete_payload does not write, tells it apart from a run that started and failed. It
// carries no metrics, load profile or telemetry.
boost::json::object bench_not_run_payload(std::string_view node_id, const BenchRun& run, std::string_view reason) {
    boost::json::object out;
    out["nodeId"] = node_id;
    out["benchmarkId"] = run.benchmark_id;
    out["resultId"] = run.result_id;
    out["status"] = "failed";
    out["failureKind"] = bench_failure_kind_name(BenchFailureKind::Infrastructure);
    out["notRun"] = true;
    out["durationSeconds"] = 0.0;
    out["error"] = std::string("engine session ended before this profile ran: ").append(reason);
    return out;
}

}  // namespace corvane::bench
