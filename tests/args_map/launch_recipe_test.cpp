// The launch-recipe decoders as the controller's payloads reach them (parsed
// values), by fault class, and the failure-pattern checks.
#include "args_map/launch_recipe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace corvane::args_map {
namespace {

namespace bj = boost::json;

// The smallest engine used here. Its one member, dockerImage, is required: the table has a row
// where an engine without it is refused, while the "minimal" row decodes with nothing else
// present.
constexpr std::string_view kEngine = R"({"dockerImage":"vllm/vllm-openai:v1"})";
// A model without revision, ggufFile or manifest, so recipes built on it also show that a model
// decodes when those members are absent.
constexpr std::string_view kModel = R"({"hfRepo":"org/model","source":"hf","downloadable":true})";

// A minimal recipe with `extra` members appended (or, when it starts with
// '-', with the named member left out).
std::string recipe(std::string_view extra = "", std::string_view without = "") {
    // Builds the object as text, not as a JSON value, so a test can put in members of the wrong
    // type or shape. `without` is compared with the four base keys below, and `extra` is pasted in
    // unchecked, so it must already be a well-formed `"key":value` list.
    std::string members;
    auto add = [&](std::string_view key, std::string_view value) {
        // The default `without` is empty and equals none of the four keys, so a plain recipe()
        // keeps them all.
        if (key == without) return;
        if (!members.empty()) members += ',';
        // The key gets its quotes here but the value goes in raw, so callers pass JSON: the name
        // needs its own quotes, while "[0,1]" becomes an array.
        members += fmt::format(R"("{}":{})", key, value);
    };
    add("name", R"("r1")");
    add("gpuIds", "[0,1]");
    add("engine", kEngine);
    add("model", kModel);
    // The comma can be added without looking at `members`: at most one of the four base members is
    // left out, so there is always something before it.
    if (!extra.empty()) members += "," + std::string(extra);
    return "{" + members + "}";
}

// Yields a whole "engine" member to pass as `extra`. The recipe then holds "engine" twice, and
// Boost.JSON keeps the last of two equal keys, so this one replaces kEngine. The doubled braces
// are fmt's escape for literal ones, and `extra` must not be empty or a trailing comma would break
// the JSON.
std::string engine_with(std::string_view extra) { return fmt::format(R"("engine":{{"dockerImage":"img",{}}})", extra); }

// Wraps sources in a plan with one otherwise valid file, so a fault can only come from the source
// itself. The text lands between the array's brackets, so several sources separated by commas work
// too.
std::string plan_with_source(std::string_view source) {
    return fmt::format(
        R"("sourcePlan":{{"files":[{{"relPath":"a.bin","sizeBytes":1,"integrity":{{"algorithm":"sha256","digest":"ab"}},"sources":[{}]}}]}})",
        source);
}

// One row of the decoding table: a payload text and the result it must give.
struct Case {
    std::string name;
    std::string json;
    // Empty: decodes. Otherwise the whole message, or its start when it
    // ends in "…".
    std::string error;
};

// Folds both results into one string so a single comparison covers them. Success becomes the empty
// string, which is why an empty `error` in a row means that the payload decodes.
std::string outcome(const std::expected<LaunchRecipePayload, json::Error>& r) {
    return r ? std::string() : r.error().to_string();
}

void expect_case(const Case& c) {
    // parse throws on malformed JSON, so a typing slip in a row surfaces as an exception that ends
    // the test, not as a decoder error that might happen to match.
    const bj::value v = bj::parse(c.json);
    const std::string got = outcome(decode_launch_recipe_payload(v));
    if (c.error.ends_with("…")) {
        const std::string_view start(c.error.data(), c.error.size() - std::string_view("…").size());
        EXPECT_TRUE(got.starts_with(start)) << c.name << ": " << got;
    } else {
        // Compares the whole message, so the wording, the quoted value and the list of accepted
        // names are all pinned; changing any of them in the decoders means changing the rows.
        EXPECT_EQ(got, c.error) << c.name;
    }
}

TEST(LaunchRecipePayload, DecodingTable) {
    // Eleven elements, one more than the ten fields. The first ten are acceptable values, in the
    // same layout as the positional recipe in the next test, so the length is the one thing left
    // to refuse.
    const std::string eleven =
        R"(["r",[0],)" + std::string(kEngine) + "," + std::string(kModel) + R"(,{},null,[],null,null,null,1])";
    // Rows that stop after gpuIds or engine rely on order: a fault inside a member that is present
    // is reported before the absence of a later required one, so `"gpuIds":[1.5]` yields the type
    // error and not a missing engine. Null is judged per field: vram and manifest take it as
    // absent, while recipeParams, engineActions and failurePatterns refuse it. Numbers sit just
    // past their limits: 9223372036854775808 is 2^63, one above the largest i64, and 65536 is one
    // above the largest u16. The array form needs its first four elements; the other six may be
    // left off the end.
    const std::vector<Case> cases = {
        {"minimal", recipe(), ""},
        {"unknown keys are skipped", recipe(R"("future":{"x":1})"), ""},
        {"missing name", recipe("", "name"), "missing field `name`"},
        {"missing gpuIds", recipe("", "gpuIds"), "missing field `gpuIds`"},
        {"missing engine", recipe("", "engine"), "missing field `engine`"},
        {"missing model", recipe("", "model"), "missing field `model`"},
        {"fractional gpu id", R"({"name":"r","gpuIds":[1.5]})", "invalid type: floating point `1.5`, expected i64"},
        {"gpu id beyond i64", R"({"name":"r","gpuIds":[9223372036854775808]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"gpuIds not an array", R"({"name":"r","gpuIds":3})", "invalid type: integer `3`, expected a sequence"},
        {"recipeParams null", recipe(R"("recipeParams":null)"), "invalid type: null, expected a map"},
        {"recipeParams a list", recipe(R"("recipeParams":[])"), "invalid type: sequence, expected a map"},
        {"engineActions null", recipe(R"("engineActions":null)"), "invalid type: null, expected a sequence"},
        {"vram null", recipe(R"("vram":null)"), ""},
        {"vram without reserved", recipe(R"("vram":{"physical_per_gpu_gb":80})"),
         "missing field `reserved_per_gpu_gb`"},
        {"vram as text", recipe(R"("vram":"80")"), "invalid type: string \"80\", expected struct VramClass"},
        {"argsMap as a number", R"({"name":"r","gpuIds":[],"engine":{"dockerImage":"i","argsMap":5}})",
         "invalid type: integer `5`, expected a string"},
        {"healthCheck as an object", R"({"name":"r","gpuIds":[],"engine":{"dockerImage":"i","healthCheck":{}}})",
         "invalid type: map, expected a string"},
        {"engine without image", R"({"name":"r","gpuIds":[],"engine":{"name":"vllm"}})", "missing field `dockerImage`"},
        {"failurePatterns null", recipe(engine_with(R"("failurePatterns":null)")),
         "invalid type: null, expected a sequence"},
        {"failure class in upper case",
         recipe(engine_with(R"("failurePatterns":[{"id":"a","failure_class":"OOM","pattern":"x"}])")),
         "unknown variant `OOM`, expected one of `oom`, `engine_arg`, `unsupported_quant`, `model_load`, "
         "`image_pull`, `driver_mismatch`, `boot_timeout`, `preflight`, `runtime_timeout`, `no_progress`, "
         "`unknown`"},
        {"failure pattern without pattern",
         recipe(engine_with(R"("failurePatterns":[{"id":"a","failure_class":"oom"}])")), "missing field `pattern`"},
        {"registry port above 65535",
         recipe(engine_with(R"("source":{"host":"h","port":65536,"grant":"g","servingNodeId":"n"})")),
         "invalid value: integer `65536`, expected u16"},
        {"registry port negative",
         recipe(engine_with(R"("source":{"host":"h","port":-1,"grant":"g","servingNodeId":"n"})")),
         "invalid value: integer `-1`, expected u16"},
        {"model without downloadable",
         R"({"name":"r","gpuIds":[],"engine":{"dockerImage":"i"},"model":)"
         R"({"hfRepo":"o/m","source":"hf"}})",
         "missing field `downloadable`"},
        {"model manifest without files",
         R"({"name":"r","gpuIds":[],"engine":{"dockerImage":"i"},"model":{"hfRepo":"o/m","source":"hf",)"
         R"("downloadable":true,"manifest":{"version":1}}})",
         "missing field `files`"},
        {"model manifest null",
         R"({"name":"r","gpuIds":[],"engine":{"dockerImage":"i"},"model":{"hfRepo":"o/m",)"
         R"("source":"hf","downloadable":true,"manifest":null}})",
         ""},
        {"origin source", recipe(plan_with_source(R"({"kind":"origin"})")), ""},
        {"peer without grant", recipe(plan_with_source(R"({"kind":"peer","baseUrl":"https://p:1"})")),
         "missing field `grant`"},
        {"upstream without url", recipe(plan_with_source(R"({"kind":"upstream"})")), "missing field `url`"},
        {"source without kind", recipe(plan_with_source(R"({"url":"https://x"})")), "missing field `kind`"},
        {"source kind unknown", recipe(plan_with_source(R"({"kind":"Peer"})")),
         "unknown variant `Peer`, expected one of `origin`, `peer`, `upstream`"},
        {"negative file size",
         recipe(
             R"("sourcePlan":{"files":[{"relPath":"a","sizeBytes":-1,"integrity":{"algorithm":"sha256","digest":"a"},"sources":[]}]})"),
         "invalid value: integer `-1`, expected u64"},
        {"integrity algorithm unknown",
         recipe(
             R"("sourcePlan":{"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"md5","digest":"a"},"sources":[]}]})"),
         "unknown variant `md5`, expected `sha256` or `git-blob-sha1`"},
        {"sourcePlan without files", recipe(R"("sourcePlan":{})"), "missing field `files`"},
        {"engine action with an unknown type", recipe(R"("engineActions":[{"type":"cpu_pinning"}])"),
         "unknown variant `cpu_pinning`, expected `cuda_device_order`"},
        {"device order in upper case",
         recipe(
             R"("engineActions":[{"type":"cuda_device_order","value":"PCI_BUS_ID","engine_families":["*"],"runtimes":["docker"]}])"),
         "unknown variant `PCI_BUS_ID`, expected `pci_bus_id`"},
        {"runtime unknown",
         recipe(
             R"("engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":["podman"]}])"),
         "unknown variant `podman`, expected `docker` or `process`"},
        {"engine action without runtimes",
         recipe(R"("engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":[]}])"),
         "missing field `runtimes`"},
        {"array form, complete", R"(["r",[0],)" + std::string(kEngine) + "," + std::string(kModel) + "]", ""},
        {"array form too short", R"(["r",[0],{"dockerImage":"i"}])",
         "invalid length 3, expected struct LaunchRecipePayload with 10 elements"},
        {"array form too long", eleven, "invalid length 11, expected fewer elements in array"},
        {"a string", R"("recipe")", "invalid type: string \"recipe\", expected struct LaunchRecipePayload"},
        {"null", "null", "invalid type: null, expected struct LaunchRecipePayload"},
    };
    // The expectations inside do not stop the loop, so one run shows every row that fails, each by
    // its name.
    for (const auto& c : cases) expect_case(c);
}

// Checks values where the table above checks only acceptance. A full recipe is read member by
// member, then a bare one shows the defaults, and finally the array form is compared with the bare
// one.
TEST(LaunchRecipePayload, KeepsWhatItReadsAndTheDefaults) {
    // The keys of recipeParams are out of alphabetical order on purpose of the order check below.
    // The action's value is written as a map with the single key pci_bus_id, an alternative to the
    // plain string, and the origin source carries an unknown member that must be skipped.
    const std::string text = recipe(
        R"("recipeParams":{"z":1,"a":{"b":[true]},"m":"x"},"fixedArgs":"--x 1","vram":{"physical_per_gpu_gb":80,"reserved_per_gpu_gb":1.5},)"
        R"("hfToken":"t",)"
        R"("engineActions":[{"type":"cuda_device_order","value":{"pci_bus_id":null},"engine_families":["*"],"runtimes":["process","docker"]}],)" +
        plan_with_source(
            R"({"kind":"peer","baseUrl":"https://p:9","grant":"g","source":"peer-1"},{"kind":"upstream","url":"https://u/f"},{"kind":"origin","extra":1})"));
    const auto decoded = decode_launch_recipe_payload(bj::parse(text));
    // An assertion rather than an expectation, because the result is dereferenced on the next
    // line. The streamed error is evaluated only when decoding failed, so error() is not called on
    // a success.
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const LaunchRecipePayload& r = *decoded;
    EXPECT_EQ(r.name, "r1");
    EXPECT_EQ(r.gpu_ids, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(r.engine.docker_image, "vllm/vllm-openai:v1");
    // The engine text has no failurePatterns; absent means an empty list here, though an explicit
    // null is refused.
    EXPECT_TRUE(r.engine.failure_patterns.empty());
    EXPECT_EQ(r.model.hf_repo, "org/model");
    EXPECT_TRUE(r.model.downloadable);
    EXPECT_FALSE(r.model.manifest);

    // Collects the keys in iteration order, since comparing whole objects would not notice a
    // changed order.
    std::vector<std::string> keys;
    for (const auto& member : r.recipe_params) keys.emplace_back(member.key());
    // The order of the text survives decoding; a sorted container would give a, m, z.
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    // The parameters stay JSON values, nested ones included, and are not flattened or turned into
    // text.
    EXPECT_EQ(r.recipe_params.at("a"), bj::parse(R"({"b":[true]})"));
    EXPECT_EQ(r.fixed_args, "--x 1");
    // The payload has the integer 80 for the first number and 1.5 for the second; both must arrive
    // as floating point.
    EXPECT_EQ(r.vram, (VramClass{80.0, 1.5}));
    EXPECT_EQ(r.hf_token, "t");

    // Must stop the test on a wrong size, since element 0 is read next.
    ASSERT_EQ(r.engine_actions.size(), 1u);
    // std::get throws if the variant holds another alternative, so this line also checks which
    // kind of action was decoded.
    const auto& action = std::get<CudaDeviceOrderAction>(r.engine_actions[0]);
    EXPECT_EQ(action.engine_families, std::vector<std::string>{"*"});
    // The list keeps the payload's order, process before docker, and is not sorted by enumerator.
    EXPECT_EQ(action.runtimes, (std::vector<EngineRuntimeKind>{EngineRuntimeKind::Process, EngineRuntimeKind::Docker}));

    // Both this and the size check guard the dereference and the indexing that follow.
    ASSERT_TRUE(r.source_plan);
    ASSERT_EQ(r.source_plan->files.size(), 1u);
    const auto& file = r.source_plan->files[0];
    // The digest "ab" is far shorter than a SHA-256 in hex and still decodes: at this stage the
    // text is carried over without a length check.
    EXPECT_EQ(file.integrity, (ModelFileIntegrity{ModelFileIntegrity::Algorithm::Sha256, "ab"}));
    // Three sources of different kinds in one file; the checks below pin both the alternative
    // chosen by `kind` and the order in which they were listed.
    ASSERT_EQ(file.sources.size(), 3u);
    EXPECT_EQ(file.sources[0], ModelSourceRef(PeerSource{"https://p:9", "g", "peer-1"}));
    EXPECT_EQ(file.sources[1], ModelSourceRef(UpstreamSource{"https://u/f"}));
    EXPECT_EQ(file.sources[2], ModelSourceRef(OriginSource{}));

    // Absent members that default to empty are empty; optional ones absent.
    const auto bare = decode_launch_recipe_payload(bj::parse(recipe()));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->recipe_params.empty());
    EXPECT_TRUE(bare->engine_actions.empty());
    // Each operand is an optional tested for presence, so the expectation holds only if all four
    // are absent.
    EXPECT_FALSE(bare->vram || bare->fixed_args || bare->hf_token || bare->source_plan);

    // The array form reads the same fields in table order, nulls as absent.
    const auto positional = decode_launch_recipe_payload(bj::parse(
        R"(["r1",[0,1],)" + std::string(kEngine) + "," + std::string(kModel) + R"(,{},null,[],null,null,null])"));
    ASSERT_TRUE(positional) << positional.error().to_string();
    // Compares whole payloads, so a value read into the wrong field, or a null kept as something
    // other than absent, shows up here without a check per field.
    EXPECT_EQ(*positional, *bare);
}

// Calls the decoders of the parts directly, without a recipe around them, and covers members that
// the recipes above leave out.
TEST(LaunchRecipeParts, ModelManifestAndTheEnginesTextMembers) {
    // The hashes are filler of the right length, 64 hex digits each, while total_size agrees with
    // the single file's size of 3.
    const std::string manifest = R"({"version":1,"files":[{"path":"a.bin","sha256":")" + std::string(64, 'a') +
                                 R"(","size":3}],"total_size":3,"root_sha256":")" + std::string(64, 'b') + R"("})";
    const auto model = decode_model_ref(bj::parse(
        R"({"hfRepo":"o/m","source":"origin","downloadable":false,"revision":"abc","ggufFile":"m.gguf","manifest":)" +
        manifest + "}"));
    ASSERT_TRUE(model) << model.error().to_string();
    // The manifest is optional, so its presence has to be settled before it is dereferenced.
    ASSERT_TRUE(model->manifest);
    // at() throws on an empty list where plain indexing would be undefined.
    EXPECT_EQ(model->manifest->files.at(0).path, "a.bin");
    EXPECT_EQ(model->revision, "abc");
    EXPECT_EQ(model->gguf_file, "m.gguf");

    // argsMap and healthCheck stay texts; their own decoders read them later.
    const auto engine = decode_launch_engine(bj::parse(
        R"({"name":"vllm","dockerImage":"i","argsMap":"{\"tp\":{\"flag\":\"--tp\",\"source\":\"gpu.count\"}}",)"
        R"("healthCheck":"{\"path\":\"/health\",\"port_source\":\"runtime.port\",\"port\":8000}","processCommand":"vllm serve",)"
        R"("failurePatterns":[{"id":"oom-1","failure_class":"oom","pattern":"out of memory"}],)"
        R"("source":{"host":"10.0.0.2","port":5000,"grant":"g","servingNodeId":"n2"}})"));
    ASSERT_TRUE(engine) << engine.error().to_string();
    // The wire name `oom` has become the enumerator, while the id and the pattern text are taken
    // over as written.
    EXPECT_EQ(engine->failure_patterns, (std::vector<FailurePattern>{{"oom-1", FailureClass::Oom, "out of memory"}}));
    EXPECT_EQ(engine->source, (LanRegistrySource{"10.0.0.2", 5000, "g", "n2"}));
    // The same entry as the one inside argsMap above, written out again as an object of its own,
    // because this decoder takes one mapping and not the whole map.
    const auto mapping = decode_arg_mapping(bj::parse(R"({"flag":"--tp","source":"gpu.count"})"));
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->source, ArgSource::GpuCount);
    // A second parse is needed: health_check holds JSON as text, with its quotes already unescaped
    // by the first parse.
    const auto health = decode_health_check_config(bj::parse(*engine->health_check));
    ASSERT_TRUE(health);
    EXPECT_EQ(*health, (HealthCheckConfig{"/health", "runtime.port", 8000}));

    // Source names are matched by exact case, so `Fixed` is unknown. A source may also be written
    // as a map, but then with exactly one key; two are refused before either is chosen. The last
    // row has a valid source, leaving the missing flag as its only fault.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {R"({"flag":"--x","source":"Fixed"})",
         "unknown variant `Fixed`, expected one of `model.hfRepo`, `model.localFile`, `runtime.port`, `gpu.count`, "
         "`recipe.params`, `fixed`, `default`"},
        {R"({"flag":"--x","source":{"fixed":null,"default":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"source":"fixed"})", "missing field `flag`"},
    };
    for (const auto& [text, error] : faults) {
        const auto r = decode_arg_mapping(bj::parse(text));
        // Has to stop the test on an unexpected success, because error() may not be called on a
        // result that holds a value.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), error);
    }
    // The port goes through the same u16 range as the registry port in the table: 70000 is above
    // 65535.
    const auto bad_port = decode_health_check_config(bj::parse(R"({"path":"/h","port_source":"p","port":70000})"));
    ASSERT_FALSE(bad_port);
    EXPECT_EQ(bad_port.error().to_string(), "invalid value: integer `70000`, expected u16");
    // Eleven is the number of names in the `unknown variant` message of the table. The cast needs
    // enumerators numbered 0 to 10 without gaps, and a class added to the enum is covered only
    // once this bound is raised.
    for (std::size_t i = 0; i < 11; ++i) {
        const auto c = static_cast<FailureClass>(i);
        // Goes from enumerator to name and back, so the two directions cannot drift apart for
        // these classes.
        EXPECT_EQ(decode_failure_class(bj::value(failure_class_name(c))), c);
    }
}

// The default text is a valid pattern, so a test that passes only an id can fail only because of
// that id. The failure class is the same throughout, and no check here depends on it.
FailurePattern pattern(std::string id, std::string text = "out of memory") {
    return {std::move(id), FailureClass::Oom, std::move(text)};
}

// Turns the result into one string for the tables: "ok" on success, otherwise the validator's
// message as it stands.
std::string verdict(const std::vector<FailurePattern>& patterns) {
    auto r = validate_failure_patterns(patterns);
    return r ? std::string("ok") : r.error();
}

TEST(FailurePatterns, ValidationTable) {
    // 33 entries, one over the limit, each with an id that would be refused by itself.
    std::vector<FailurePattern> too_many;
    // Bad ids everywhere: the count is judged first.
    for (int i = 0; i < 33; ++i) too_many.push_back(pattern("Bad id"));
    // Exactly at the limit. The ids p0 to p31 must differ, or the duplicate check would refuse the
    // list.
    std::vector<FailurePattern> thirty_two;
    for (int i = 0; i < 32; ++i) thirty_two.push_back(pattern(fmt::format("p{}", i)));

    // Indexes in the messages count from zero, and for a duplicate the later entry is named: two
    // x's give failurePatterns[1]. An id takes 1 to 64 characters, starts with a lower-case letter
    // or a digit, and may go on with dots, underscores and dashes; the rows try 64 and 65
    // characters. A pattern takes 1 to 512 bytes, with both 512 and 513 tried.
    const std::vector<std::pair<std::vector<FailurePattern>, std::string>> cases = {
        {{}, "ok"},
        {too_many, "failurePatterns exceeds 32 entries"},
        {thirty_two, "ok"},
        {{pattern("a"), pattern("1abc"), pattern("a.b_c-d"), pattern(std::string(64, 'z'))}, "ok"},
        {{pattern("a"), pattern("")}, "failurePatterns[1] has an invalid id"},
        {{pattern("-a")}, "failurePatterns[0] has an invalid id"},
        {{pattern(".a")}, "failurePatterns[0] has an invalid id"},
        {{pattern("_a")}, "failurePatterns[0] has an invalid id"},
        {{pattern("aB")}, "failurePatterns[0] has an invalid id"},
        {{pattern("a b")}, "failurePatterns[0] has an invalid id"},
        {{pattern(std::string(65, 'z'))}, "failurePatterns[0] has an invalid id"},
        {{pattern("x"), pattern("x")}, "failurePatterns[1] duplicates id x"},
        // The id is judged before the pattern's length.
        {{pattern("x"), pattern("x", "")}, "failurePatterns[1] duplicates id x"},
        {{pattern("x", "")}, "failurePatterns[0] has an invalid length"},
        {{pattern("x", std::string(512, 'a'))}, "ok"},
        {{pattern("x", std::string(513, 'a'))}, "failurePatterns[0] has an invalid length"},
        // Too long is refused before compiling, even when it would not compile.
        {{pattern("x", std::string(513, '('))}, "failurePatterns[0] has an invalid length"},
        {{pattern("x", "(?i)CUDA out of memory|OOM (killed)?")}, "ok"},
    };
    // The rows have no names, so the expected verdict is printed to tell which one failed.
    for (const auto& [patterns, want] : cases) EXPECT_EQ(verdict(patterns), want) << want;
}

TEST(FailurePatterns, ABadPatternCarriesRe2sMessageAndPrintsNothing) {
    // RE2 writes its complaints to stderr unless told to be quiet: catch
    // whatever reaches file descriptor 2 while validating.
    std::fflush(stderr);
    // A writable array, because mkstemp replaces the six X's in place with the name it chose.
    char path[] = "/tmp/corvane-stderr-XXXXXX";
    // The file's name is removed right after opening; the descriptor keeps the file alive, and
    // nothing is left behind however the test ends.
    const int capture = ::mkstemp(path);
    ASSERT_GE(capture, 0);
    ::unlink(path);
    // Keeps the real stderr so it can be put back. Between the redirection and the restoring there
    // must be no assertion that returns early, or the rest of the run would write its errors into
    // the capture file.
    const int saved = ::dup(2);
    ::dup2(capture, 2);
    // The first pattern is valid, so the index 1 in the message shows that the position of the
    // faulty entry is reported.
    const std::string got = verdict({pattern("a"), pattern("b", "(")});
    // Flushes while descriptor 2 still points at the capture; output still buffered would
    // otherwise reach the real stderr and escape the count.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The file began empty, so the offset of its end is the number of bytes written. Both
    // expectations wait until stderr is restored.
    const off_t written = ::lseek(capture, 0, SEEK_END);
    ::close(capture);
    EXPECT_EQ(got, "failurePatterns[1] is invalid: missing ): (");
    EXPECT_EQ(written, 0);
}

// Four nested repetitions of 100 ask for 100^4, or 100,000,000, copies of one letter from a text
// of about 30 bytes, so the length check alone cannot stop it. Only the start of the message is
// compared: rfind with position 0 can match nowhere else, and the rest is left to RE2's wording.
TEST(FailurePatterns, AnExplodingRepetitionIsRefusedAndIdsAreAsciiOnly) {
    // Within 512 bytes a pattern can still ask for more than RE2 builds
    // under its default limits; such a pattern is refused.
    EXPECT_EQ(verdict({pattern("big", "((((a{100}){100}){100}){100})")}).rfind("failurePatterns[0] is invalid: ", 0),
              0u);
    // One digit is enough for an id.
    EXPECT_TRUE(is_valid_failure_pattern_id("0"));
    // In UTF-8 this letter is two bytes, both outside ASCII, so neither may pass as a letter.
    EXPECT_FALSE(is_valid_failure_pattern_id("é"));
}

}  // namespace
}  // namespace corvane::args_map
