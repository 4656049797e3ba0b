// The bench module's wire forms: the command payloads as the controller's
// parsed values reach the decoders, and the event payloads compared as the
// text the controller receives (key order is part of the wire form).
#include "modules/bench/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "json/write.h"

namespace corvane::bench {
namespace {

namespace bj = boost::json;

// The smallest valid run, engine and model, for cases that are about some other member.
constexpr std::string_view kRun = R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat"})";
constexpr std::string_view kEngine = R"({"dockerImage":"vllm/vllm-openai:v1"})";
constexpr std::string_view kModel = R"({"hfRepo":"org/model"})";

// Returns a payload with the required members in place. `extra` is raw member text such as
// "gpuIds":0, added after a comma, so a refusal can only come from that member.
std::string request(std::string_view extra = "") {
    std::string text = "{\"runs\":[" + std::string(kRun) + "],\"recipeId\":3,\"engine\":" + std::string(kEngine) +
                       ",\"model\":" + std::string(kModel);
    if (!extra.empty()) text += "," + std::string(extra);
    return text + "}";
}

// Gives an empty text for a successful decode. In the tables below, a payload that is wrongly
// accepted then shows up as a text mismatch, and an empty expected error means that it should
// decode.
std::string error_of(const auto& decoded) { return decoded ? std::string() : decoded.error().to_string(); }

TEST(RunBenchmarkPayloadDecode, ReadsEveryMemberAndKeepsPassedOnValuesAsReceived) {
    // Unknown keys are planted at the top level, in a run and in the engine; the decoder has to
    // pass over them without an error.
    const bj::value v = bj::parse(R"({
        "future": {"ignored": true},
        "runs": [
            {"benchmarkId": 7, "resultId": 70, "loadProfile": "chat", "pruning": {"bar": 1.5},
             "corpus": {"sha256": "AB12", "size": 4096}, "extra": 1},
            {"benchmarkId": 7, "resultId": 71, "loadProfile": "batch", "corpus": {}}
        ],
        "recipeId": -3,
        "engine": {"name": "vllm", "dockerImage": "img:1", "argsMap": [{"flag": "--x"}],
                   "processCommand": ["serve"], "healthCheck": {"path": "/health"},
                   "failurePatterns": [{"id": "oom-1", "failure_class": "oom", "pattern": "CUDA OOM"}],
                   "source": {"host": "h"}, "unknown": 5},
        "model": {"source": "hf", "hfRepo": "org/model", "downloadable": true, "revision": null},
        "recipeParams": {"b": 1, "a": 2},
        "fixedArgs": "--y",
        "maxParallelRequests": 16,
        "gpuIds": [3, 1],
        "engineActions": [{"type": "cuda_device_order", "value": "pci_bus_id", "engine_families": ["*"],
                           "runtimes": ["docker"]}],
        "objective": "throughput",
        "vram": {"physical_per_gpu_gb": 80},
        "hfToken": "hf_x"
    })");
    const auto decoded = decode_run_benchmark_payload(v);
    // The rest of the test reads through the result, so it stops here with the decoder's message
    // when there is none.
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const RunBenchmarkPayload& p = *decoded;

    ASSERT_EQ(p.runs.size(), 2u);
    // Pruning is kept as a JSON value, and the digest stays as it came: "AB12" is not turned to
    // lower case.
    EXPECT_EQ(p.runs[0], (BenchRun{7, 70, "chat", bj::parse(R"({"bar":1.5})"), CorpusSpec{"AB12", 4096}}));
    // An empty corpus object is still a corpus, with neither digest nor size, and so differs from
    // a run that has no corpus at all.
    EXPECT_EQ(p.runs[1], (BenchRun{7, 71, "batch", std::nullopt, CorpusSpec{}}));
    // Ids are signed and their range is not judged here: -3 is read like any other number.
    EXPECT_EQ(p.recipe_id, -3);

    EXPECT_EQ(p.engine.name, "vllm");
    EXPECT_EQ(p.engine.docker_image, "img:1");
    // The engine's argument map, command, health check and source are not interpreted, only
    // carried as the JSON that arrived.
    EXPECT_EQ(p.engine.args_map, bj::parse(R"([{"flag":"--x"}])"));
    EXPECT_EQ(p.engine.process_command, bj::parse(R"(["serve"])"));
    EXPECT_EQ(p.engine.health_check, bj::parse(R"({"path":"/health"})"));
    EXPECT_EQ(p.engine.source, bj::parse(R"({"host":"h"})"));
    // Failure patterns, in contrast, are decoded into typed records: the text "oom" becomes
    // FailureClass::Oom.
    ASSERT_EQ(p.engine.failure_patterns.size(), 1u);
    EXPECT_EQ(p.engine.failure_patterns[0],
              (args_map::FailurePattern{"oom-1", args_map::FailureClass::Oom, "CUDA OOM"}));

    // The model's other keys travel on unchanged and in document order,
    // null included: the launch's own record decides what they mean.
    EXPECT_EQ(p.model.hf_repo, "org/model");
    // hfRepo has been taken out into its own member, so it is not repeated among the extra keys.
    // Comparing text also checks their order, which comparing JSON objects would not.
    EXPECT_EQ(json::to_compact(p.model.extra), R"({"source":"hf","downloadable":true,"revision":null})");

    // Compared as text because Boost.JSON treats objects with the same keys in another order as
    // equal. Here "b" must still come before "a", as it was sent.
    EXPECT_EQ(json::to_compact(*p.recipe_params), R"({"b":1,"a":2})");
    EXPECT_EQ(p.fixed_args, bj::value("--y"));
    EXPECT_EQ(p.max_parallel_requests, 16u);
    // The list keeps the sender's order; 3 stays ahead of 1.
    EXPECT_EQ(p.gpu_ids, (std::vector<std::int64_t>{3, 1}));
    ASSERT_TRUE(p.engine_actions);
    ASSERT_EQ(p.engine_actions->size(), 1u);
    // std::get also checks the decoded kind, since it throws if the variant holds another action.
    // The "*" family is kept as plain text and not expanded.
    EXPECT_EQ(std::get<args_map::CudaDeviceOrderAction>((*p.engine_actions)[0]).engine_families,
              std::vector<std::string>{"*"});
    EXPECT_EQ(p.objective, bj::value("throughput"));
    EXPECT_EQ(p.vram, bj::parse(R"({"physical_per_gpu_gb":80})"));
    EXPECT_EQ(p.hf_token, bj::value("hf_x"));
}

TEST(RunBenchmarkPayloadDecode, NullCountsAsAbsentForEveryOptionalMember) {
    const bj::value v = bj::parse(R"({
        "runs": [{"benchmarkId": 1, "resultId": 2, "loadProfile": "p", "pruning": null,
                  "corpus": {"sha256": null, "size": null}}],
        "recipeId": 1,
        "engine": {"name": null, "dockerImage": "i", "argsMap": null, "processCommand": null,
                   "healthCheck": null, "failurePatterns": null, "source": null},
        "model": {"hfRepo": "o/m"},
        "recipeParams": null, "fixedArgs": null, "maxParallelRequests": null, "gpuIds": null,
        "engineActions": null, "objective": null, "vram": null, "hfToken": null
    })");
    const auto decoded = decode_run_benchmark_payload(v);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    // Starts from a default payload and fills in only what the JSON gives a value for. Comparing
    // the whole object then proves for each null member at once that it reads as absent, including
    // those nested in the run and the engine.
    RunBenchmarkPayload expected;
    expected.runs = {BenchRun{1, 2, "p", std::nullopt, CorpusSpec{}}};
    expected.recipe_id = 1;
    expected.engine.docker_image = "i";
    expected.model.hf_repo = "o/m";
    EXPECT_EQ(*decoded, expected);
    // Absent GPUs mean GPU 0; a present but empty list stays empty.
    EXPECT_EQ(session_gpu_ids(*decoded), std::vector<std::int64_t>{0});

    RunBenchmarkPayload with_empty = expected;
    with_empty.gpu_ids = std::vector<std::int64_t>{};
    EXPECT_EQ(session_gpu_ids(with_empty), std::vector<std::int64_t>{});
    // The session's list follows the request as it stands: 5, 2, 9 is neither sorted nor cut down.
    with_empty.gpu_ids = std::vector<std::int64_t>{5, 2, 9};
    EXPECT_EQ(session_gpu_ids(with_empty), (std::vector<std::int64_t>{5, 2, 9}));
}

// Pins the exact text of each refusal. "invalid type" names a value of the wrong kind, "invalid
// value" a whole number outside the range, and "missing field" a required key that is not there.
TEST(RunBenchmarkPayloadDecode, RefusalTable) {
    struct Case {
        const char* name;
        // Owned text, because some cases are built by request(), whose result would not outlive
        // the table if only a pointer to it were kept.
        std::string json;
        const char* error;
    };
    // Several inputs lack later members on purpose: {"runs":null} is refused for its null, not for
    // the missing recipeId, so a bad value is reported ahead of what is missing after it. The
    // range cases sit just past the edge: 9223372036854775808 is one more than the largest i64 and
    // 4294967296 one more than the largest u32. A null in a required member is a type error, not a
    // missing field.
    const std::vector<Case> cases = {
        {"not an object", "[1]", "invalid type: sequence, expected struct RunBenchmarkPayload"},
        {"missing runs", R"({"recipeId":1,"engine":{"dockerImage":"i"},"model":{"hfRepo":"m"}})",
         "missing field `runs`"},
        {"missing recipeId", R"({"runs":[],"engine":{"dockerImage":"i"},"model":{"hfRepo":"m"}})",
         "missing field `recipeId`"},
        {"missing engine", R"({"runs":[],"recipeId":1,"model":{"hfRepo":"m"}})", "missing field `engine`"},
        {"missing model", R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"}})", "missing field `model`"},
        {"runs null", R"({"runs":null})", "invalid type: null, expected a sequence"},
        {"runs an object", R"({"runs":{}})", "invalid type: map, expected a sequence"},
        {"run not an object", R"({"runs":[5]})", "invalid type: integer `5`, expected struct BenchRun"},
        {"run without resultId", R"({"runs":[{"benchmarkId":1,"loadProfile":"p"}]})", "missing field `resultId`"},
        {"run without benchmarkId", R"({"runs":[{"resultId":1,"loadProfile":"p"}]})", "missing field `benchmarkId`"},
        {"run without loadProfile", R"({"runs":[{"benchmarkId":1,"resultId":1}]})", "missing field `loadProfile`"},
        {"loadProfile not text", R"({"runs":[{"benchmarkId":1,"resultId":1,"loadProfile":3}]})",
         "invalid type: integer `3`, expected a string"},
        {"resultId null", R"({"runs":[{"benchmarkId":1,"resultId":null,"loadProfile":"p"}]})",
         "invalid type: null, expected i64"},
        {"resultId beyond i64", R"({"runs":[{"benchmarkId":1,"resultId":9223372036854775808,"loadProfile":"p"}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"benchmarkId fractional", R"({"runs":[{"benchmarkId":1.5,"resultId":1,"loadProfile":"p"}]})",
         "invalid type: floating point `1.5`, expected i64"},
        {"corpus not an object", R"({"runs":[{"benchmarkId":1,"resultId":1,"loadProfile":"p","corpus":"x"}]})",
         "invalid type: string \"x\", expected struct CorpusSpec"},
        {"corpus size negative", R"({"runs":[{"benchmarkId":1,"resultId":1,"loadProfile":"p","corpus":{"size":-1}}]})",
         "invalid value: integer `-1`, expected u64"},
        {"corpus digest not text",
         R"({"runs":[{"benchmarkId":1,"resultId":1,"loadProfile":"p","corpus":{"sha256":false}}]})",
         "invalid type: boolean `false`, expected a string"},
        {"recipeId as text", R"({"runs":[],"recipeId":"3"})", "invalid type: string \"3\", expected i64"},
        {"engine without image", R"({"runs":[],"recipeId":1,"engine":{"name":"vllm"}})", "missing field `dockerImage`"},
        {"engine not an object", R"({"runs":[],"recipeId":1,"engine":"vllm"})",
         "invalid type: string \"vllm\", expected struct EnginePayload"},
        {"engine name not text", R"({"runs":[],"recipeId":1,"engine":{"name":1,"dockerImage":"i"}})",
         "invalid type: integer `1`, expected a string"},
        {"failurePatterns not a list", R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i","failurePatterns":{}}})",
         "invalid type: map, expected a sequence"},
        {"failure pattern with unknown class",
         R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i","failurePatterns":[)"
         R"({"id":"a","failure_class":"segfault","pattern":"x"}]}})",
         "unknown variant `segfault`, expected one of `oom`, `engine_arg`, `unsupported_quant`, `model_load`, "
         "`image_pull`, `driver_mismatch`, `boot_timeout`, `preflight`, `runtime_timeout`, `no_progress`, "
         "`unknown`"},
        {"failure pattern without id",
         R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i","failurePatterns":[)"
         R"({"failure_class":"oom","pattern":"x"}]}})",
         "missing field `id`"},
        {"model without hfRepo", R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},"model":{"source":"hf"}})",
         "missing field `hfRepo`"},
        {"model hfRepo null", R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},"model":{"hfRepo":null}})",
         "invalid type: null, expected a string"},
        {"model a list", R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},"model":["m"]})",
         "invalid type: sequence, expected struct ModelPayload"},
        {"maxParallelRequests beyond u32", request(R"("maxParallelRequests":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"maxParallelRequests negative", request(R"("maxParallelRequests":-1)"),
         "invalid value: integer `-1`, expected u32"},
        {"gpuIds not a list", request(R"("gpuIds":0)"), "invalid type: integer `0`, expected a sequence"},
        {"gpu id as text", request(R"("gpuIds":["0"])"), "invalid type: string \"0\", expected i64"},
        {"engine action of unknown type", request(R"("engineActions":[{"type":"pin_cpu"}])"),
         "unknown variant `pin_cpu`, expected `cuda_device_order`"},
        {"engine action without runtimes",
         request(R"("engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":[]}])"),
         "missing field `runtimes`"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, so a change in wording counts as a failure here.
        EXPECT_EQ(error_of(decode_run_benchmark_payload(bj::parse(c.json))), c.error) << c.name;
    }
    // The empty list is the command's refusal, not the reader's.
    EXPECT_TRUE(decode_run_benchmark_payload(bj::parse(R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},)"
                                                       R"("model":{"hfRepo":"m"}})")));
}

// Both cancel payloads can arrive as an object with named keys or as an array read by position,
// and each form has its own refusals.
TEST(CancelPayloadDecode, ObjectAndArrayForms) {
    struct Case {
        const char* name;
        const char* json;
        // Empty when it decodes to `ids`.
        const char* error;
        // The benchmark id comes first, then the result id. The session payload has only the
        // first.
        std::vector<std::int64_t> ids;
    };
    // The object case names resultId first and still gives {1, 2}, as its keys are matched by
    // name; in the array, position decides. Too few elements and too many are refused with
    // different texts, and the array [1,"2"] has the right length but fails on its second element.
    const Case run_cases[] = {
        {"object", R"({"resultId":2,"benchmarkId":1,"other":true})", "", {1, 2}},
        {"array", "[1,2]", "", {1, 2}},
        {"negative ids still decode", "[-1,0]", "", {-1, 0}},
        {"array too short", "[1]", "invalid length 1, expected struct CancelBenchmarkPayload with 2 elements", {}},
        {"empty array", "[]", "invalid length 0, expected struct CancelBenchmarkPayload with 2 elements", {}},
        {"array too long", "[1,2,3]", "invalid length 3, expected fewer elements in array", {}},
        {"array element of the wrong type", R"([1,"2"])", "invalid type: string \"2\", expected i64", {}},
        {"missing resultId", R"({"benchmarkId":1})", "missing field `resultId`", {}},
        {"null resultId", R"({"benchmarkId":1,"resultId":null})", "invalid type: null, expected i64", {}},
        {"a number", "5", "invalid type: integer `5`, expected struct CancelBenchmarkPayload", {}},
        {"null", "null", "invalid type: null, expected struct CancelBenchmarkPayload", {}},
    };
    for (const auto& c : run_cases) {
        const auto decoded = decode_cancel_benchmark_payload(bj::parse(c.json));
        EXPECT_EQ(error_of(decoded), c.error) << c.name;
        // The ids are read only after a successful decode, since the refused cases leave the list
        // empty.
        if (decoded) {
            EXPECT_EQ(*decoded, (CancelBenchmarkPayload{c.ids[0], c.ids[1]})) << c.name;
        }
    }

    // The object case also carries a resultId, which this payload ignores like any unknown key. In
    // array form the same surplus is an error: [4,5] is refused for its length.
    const Case session_cases[] = {
        {"object", R"({"benchmarkId":4,"resultId":9})", "", {4}},
        {"array", "[4]", "", {4}},
        {"empty array", "[]", "invalid length 0, expected struct CancelBenchmarkSessionPayload with 1 elements", {}},
        {"array too long", "[4,5]", "invalid length 2, expected fewer elements in array", {}},
        {"missing benchmarkId", "{}", "missing field `benchmarkId`", {}},
        {"benchmarkId as text", R"({"benchmarkId":"4"})", "invalid type: string \"4\", expected i64", {}},
        {"text", R"("4")", "invalid type: string \"4\", expected struct CancelBenchmarkSessionPayload", {}},
    };
    for (const auto& c : session_cases) {
        const auto decoded = decode_cancel_benchmark_session_payload(bj::parse(c.json));
        EXPECT_EQ(error_of(decoded), c.error) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->benchmark_id, c.ids[0]) << c.name;
        }
    }
}

// The arrays here hold plausible values by position and are refused all the same, so the array
// form does not spread to the payloads of the run command.
TEST(BenchPayloadDecode, OnlyTheCancelPayloadsTakeTheArrayForm) {
    EXPECT_EQ(error_of(decode_bench_run(bj::parse(R"([1,2,"p"])"))),
              "invalid type: sequence, expected struct BenchRun");
    EXPECT_EQ(error_of(decode_engine_payload(bj::parse(R"(["n","img"])"))),
              "invalid type: sequence, expected struct EnginePayload");
    EXPECT_EQ(error_of(decode_corpus_spec(bj::parse(R"(["ab",1])"))),
              "invalid type: sequence, expected struct CorpusSpec");
}

// Starts from an empty object, so the returned text is exactly what the mapping added.
std::string mapped(std::string_view columns) {
    bj::object out;
    append_mapped_columns(out, bj::parse(columns));
    return json::to_compact(out);
}

// Each known column is renamed to its wire key. A column that is absent adds no key, while one
// that is present with the wrong kind of value adds its key with null.
TEST(MappedColumns, CopiesNumbersAndTheTwoTextColumnsInTableOrder) {
    struct Case {
        const char* name;
        const char* columns;
        const char* payload;
    };
    // slo_version and pruned_bar_metric are the two text columns, so the number 3 in slo_version
    // becomes null, just as the text "41" does in the numeric ttft_ms. Names must match exactly:
    // "TTFT_MS" is dropped. 18446744073709551615 is the largest unsigned 64-bit number and must
    // come through without turning into a floating point or negative value. Input that is not an
    // object adds nothing.
    const Case cases[] = {
        {"a number and a number where text belongs", R"({"ttft_ms":41.5,"slo_version":3})",
         R"({"ttftMs":41.5,"sloVersion":null})"},
        {"text columns keep text", R"({"pruned_bar_metric":"ttft","slo_version":"v2"})",
         R"({"sloVersion":"v2","prunedBarMetric":"ttft"})"},
        {"anything but a number is null", R"({"ttft_ms":"41","kv_capacity":true,"cv_primary":null,"vram_peak_gb":{}})",
         R"({"ttftMs":null,"kvCapacity":null,"cvPrimary":null,"vramPeakGb":null})"},
        {"integers of every range", R"({"pruned_rung":-2,"incumbent_benchmark_id":18446744073709551615})",
         R"({"prunedRung":-2,"incumbentBenchmarkId":18446744073709551615})"},
        {"unknown columns are dropped", R"({"ttft":1,"TTFT_MS":2,"goodput_rps":3})", R"({"goodputRps":3})"},
        {"columns not an object", "[41.5]", "{}"},
        {"columns null", "null", "{}"},
        {"columns text", R"("ttft_ms")", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(mapped(c.columns), c.payload) << c.name;

    // Every column, given backwards, comes out in the table's order.
    std::string backwards = "{";
    // Walking the table from its end makes the input order the reverse of the expected output, so
    // copying columns in input order would fail.
    for (auto it = bench_metric_keys.rbegin(); it != bench_metric_keys.rend(); ++it) {
        // The text already holds the opening brace, so a length above 1 means a member came before
        // and needs a comma.
        if (backwards.size() > 1) backwards += ',';
        // Each column gets the number 1, which suits the numeric ones and turns the two text
        // columns into null in the expected text.
        backwards += "\"" + std::string(it->first) + "\":1";
    }
    backwards += "}";
    EXPECT_EQ(mapped(backwards),
              R"({"ttftMs":1,"tokensPerSecSingle":1,"tokensPerSecMulti":1,"ttftP50Ms":1,"ttftP99Ms":1,)"
              R"("itlP50Ms":1,"itlP99Ms":1,"e2eP50Ms":1,"e2eP99Ms":1,"goodputRps":1,"goodputConcurrency":1,)"
              R"("sloVersion":null,"avgPowerW":1,"maxPowerW":1,"cSloMax":1,"kvCapacity":1,"cvPrimary":1,)"
              R"("errorRateMax":1,"completionIntegrity":1,"vramPeakGb":1,"prunedRung":1,"prunedBarMetric":null,)"
              R"("prunedBarValue":1,"incumbentBenchmarkId":1})");
}

// The elapsed time is first cut to whole milliseconds, then rounded to hundredths of a second. The
// order matters: 4'999'999 ns is cut to 4 ms and gives 0.0, whereas rounding the nanoseconds first
// would reach 5 ms and give 0.01.
TEST(DurationSeconds, WholeMillisecondsRoundedToHundredthsHalvesAwayFromZero) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    struct Case {
        // Held in nanoseconds so that rows given in milliseconds or hours convert without loss and
        // others can state a fraction of a millisecond.
        nanoseconds elapsed;
        double seconds;
        const char* text;
    };
    // Worked through: 12345 ms is 1234.5 hundredths, and the half goes up to 1235, hence 12.35.
    // 999 ms is 99.9 hundredths and becomes 100, a full second. 5 ms is half a hundredth and goes
    // up to 0.01, while 4 ms goes down to 0.
    const Case cases[] = {
        {milliseconds(12345), 12.35, "12.35"},
        {milliseconds(999), 1.0, "1.0"},
        {milliseconds(5), 0.01, "0.01"},
        {milliseconds(4), 0.0, "0.0"},
        // 0.125 s is an exact half: to even would give 0.12.
        {milliseconds(125), 0.13, "0.13"},
        {milliseconds(375), 0.38, "0.38"},
        {milliseconds(0), 0.0, "0.0"},
        // Milliseconds are whole: the 0.999 ms past 12.344 s do not count.
        {nanoseconds(12'344'999'999), 12.34, "12.34"},
        {nanoseconds(4'999'999), 0.0, "0.0"},
        {std::chrono::hours(30), 108000.0, "108000.0"},
    };
    for (const auto& c : cases) {
        const double got = duration_seconds(c.elapsed);
        // Exact equality is intended: the result has to be the very double that the decimal
        // literal stands for, with no error left over from the division.
        EXPECT_EQ(got, c.seconds) << c.elapsed.count() << " ns";
        // The text is what goes on the wire. It must be the short decimal, and whole seconds keep
        // their ".0".
        EXPECT_EQ(json::to_compact(bj::value(got)), c.text) << c.elapsed.count() << " ns";
    }
}

TEST(ProgressPayload, ConcurrencyIsNullOutsidePointsAndTheEngineAppearsOnceKnown) {
    // With neither value set, concurrency is still sent as null while the engine key is left out.
    BenchProgressState state{7, 70, "launching", std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_compact(bench_progress_payload("node-1", state)),
              R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"phase":"launching","concurrency":null})");
    state.phase = "point";
    state.concurrency = 8;
    // 65535 is the highest port number there is, so it shows that the port is not squeezed into a
    // signed 16-bit value.
    state.engine = ProgressEngine{"c0ffee", 65535};
    EXPECT_EQ(json::to_compact(bench_progress_payload("node-1", state)),
              R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"phase":"point","concurrency":8,)"
              R"("engine":{"dockerContainerId":"c0ffee","apiPort":65535}})");
}

// Each payload is a common head, the telemetry when there is some, and then the keys of the
// outcome. The comparison is on text, so a key that moves fails just like a wrong value.
TEST(CompletePayload, KeysFollowTheHeadThenTheOutcomeInWireOrder) {
    const BenchRun run{7, 70, "chat", std::nullopt, std::nullopt};
    // The locked SM clock is unknown here and must appear as null rather than vanish. Power limits
    // are floating point and print as 250.0, clocks are integers and print without a point.
    const GpuTelemetrySnapshot telemetry{"550.54", 250.0, 312.5, std::nullopt, 1980, 1593, true};
    const bj::value metrics = bj::parse(R"({"ok":1,"env_quality":{"pcie_new_errors":0}})");
    // The columns come in the opposite order to the table and with one unknown name: the payload
    // must show ttftMs before sloVersion and nothing for "other".
    const bj::value columns = bj::parse(R"({"slo_version":"v1","ttft_ms":12,"other":1})");
    // One classification names the pattern that matched and the other does not, which decides
    // whether failurePatternId is sent.
    const FailureClassification with_id{args_map::FailureClass::EngineArg, "bad-flag", "error: unknown --x"};
    const FailureClassification without_id{args_map::FailureClass::Oom, std::nullopt, "CUDA out of memory"};

    // The run time used for each case is 12345 ms, which rounds to 12.35.
    const std::string head = R"({"nodeId":"n","benchmarkId":7,"resultId":70,"durationSeconds":12.35,)";
    // Ends in a comma because the status always follows; a case without telemetry simply starts at
    // the status.
    const std::string gpu = R"("gpuTelemetry":{"driverVersion":"550.54","powerLimitW":250.0,"powerMaxLimitW":312.5,)"
                            R"("smClockLockedMhz":null,"smClockMaxMhz":1980,"memClockLockedMhz":1593,)"
                            R"("nvlinkPresent":true},)";
    struct Case {
        const char* name;
        BenchOutcome outcome;
        // Whether the shared snapshot is passed for this case. Without it the gpuTelemetry key is
        // absent, not null.
        bool telemetry;
        std::string after_head;
    };
    // What differs between outcomes: metrics is sent even when null, but only for success,
    // disqualified and dominated, which also carry loadProfile. envWarnings belongs to success
    // alone and is sent even when empty. Missing reasons, logs and classifications leave their
    // keys out. A failed run puts the evidence line before the error and an oom puts it after. An
    // oom without a classification still says failureClass "oom".
    const std::vector<Case> cases = {
        {"success", BenchSuccess{columns, metrics, {"pcie_errors", "clock_unlocked"}}, true,
         gpu + R"("status":"success","metrics":{"ok":1,"env_quality":{"pcie_new_errors":0}},)"
               R"("ttftMs":12,"sloVersion":"v1","loadProfile":"chat","envWarnings":["pcie_errors","clock_unlocked"]})"},
        {"success without telemetry, metrics or warnings", BenchSuccess{nullptr, nullptr, {}}, false,
         R"("status":"success","metrics":null,"loadProfile":"chat","envWarnings":[]})"},
        {"disqualified with a reason", BenchDisqualified{columns, metrics, "slo missed"}, false,
         R"("status":"disqualified","failureKind":"recipe","metrics":{"ok":1,"env_quality":{"pcie_new_errors":0}},)"
         R"("ttftMs":12,"sloVersion":"v1","loadProfile":"chat","error":"slo missed"})"},
        {"disqualified without one", BenchDisqualified{nullptr, nullptr, std::nullopt}, false,
         R"("status":"disqualified","failureKind":"recipe","metrics":null,"loadProfile":"chat"})"},
        {"dominated", BenchDominated{columns, nullptr}, true,
         gpu + R"("status":"dominated","metrics":null,"ttftMs":12,"sloVersion":"v1","loadProfile":"chat"})"},
        {"cancelled", BenchFailed{BenchFailureKind::Cancelled, std::nullopt, "Benchmark cancelled", std::nullopt},
         false, R"("status":"failed","failureKind":"cancelled","error":"Benchmark cancelled"})"},
        {"infrastructure with logs",
         BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "cannot write job file: x", "tail"}, false,
         R"("status":"failed","failureKind":"infrastructure","error":"cannot write job file: x","errorLogs":"tail"})"},
        {"recipe failure matched by a pattern",
         BenchFailed{BenchFailureKind::Recipe, with_id, "engine failed", "log line\nerror: unknown --x"}, true,
         gpu + R"("status":"failed","failureKind":"recipe","failureClass":"engine_arg","failurePatternId":"bad-flag",)"
               R"("failureEvidenceLine":"error: unknown --x","error":"engine failed",)"
               R"("errorLogs":"log line\nerror: unknown --x"})"},
        {"recipe failure classified without a pattern id",
         BenchFailed{BenchFailureKind::Recipe, without_id, "engine failed", std::nullopt}, false,
         R"("status":"failed","failureKind":"recipe","failureClass":"oom",)"
         R"("failureEvidenceLine":"CUDA out of memory","error":"engine failed"})"},
        {"oom classified by the built-in expression", BenchOom{without_id, "CUDA out of memory", "logs"}, false,
         R"("status":"oom","failureClass":"oom","failureKind":"recipe","error":"CUDA out of memory",)"
         R"("failureEvidenceLine":"CUDA out of memory","errorLogs":"logs"})"},
        {"oom matched by a pattern with an id",
         BenchOom{FailureClassification{args_map::FailureClass::Oom, "kv-oom", "kv cache full"}, "boom", std::nullopt},
         false,
         R"("status":"oom","failureClass":"oom","failureKind":"recipe","error":"boom",)"
         R"("failurePatternId":"kv-oom","failureEvidenceLine":"kv cache full"})"},
        {"oom of an engine that was OOM-killed", BenchOom{std::nullopt, "Inference container OOM-killed", std::nullopt},
         true,
         gpu + R"("status":"oom","failureClass":"oom","failureKind":"recipe",)"
               R"("error":"Inference container OOM-killed"})"},
    };
    for (const auto& c : cases) {
        // Turns the flag into the optional the function takes, so one loop covers cases with and
        // without telemetry.
        const auto t = c.telemetry ? std::optional(telemetry) : std::nullopt;
        EXPECT_EQ(json::to_compact(bench_complete_payload("n", run, std::chrono::milliseconds(12345), t, c.outcome)),
                  head + c.after_head)
            << c.name;
    }
}

// A run that never started is reported as an infrastructure failure marked notRun. Its duration is
// fixed at 0.0, and the stop reason is put behind a set opening sentence.
TEST(NotRunPayload, CarriesTheStopReasonAndNoTelemetry) {
    // The run has a profile and a corpus so that the exact comparison shows neither of them
    // reaches the payload.
    const BenchRun run{7, 71, "batch", std::nullopt, CorpusSpec{"ab", 1}};
    EXPECT_EQ(json::to_compact(bench_not_run_payload("node-1", run, "the engine container is gone")),
              R"({"nodeId":"node-1","benchmarkId":7,"resultId":71,"status":"failed","failureKind":"infrastructure",)"
              R"("notRun":true,"durationSeconds":0.0,)"
              R"("error":"engine session ended before this profile ran: the engine container is gone"})");
}

}  // namespace
}  // namespace corvane::bench
