// Rendering a recipe into engine arguments and environment, by rule, each as
// a table of cases, and the GGUF file choice against snapshots on disk.
#include "args_map/arg_mapping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "fixtures/hub_builder.h"
#include <fmt/format.h>
#include <cstdio>

namespace corvane::args_map {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A bad map is recorded as a failure along with its text, and the caller then gets an empty map.
// EXPECT is needed because the ASSERT macros return without a value, which a function with a
// result cannot do.
ArgMap map_of(std::string_view text) {
    auto map = parse_args_map(std::string(text));
    EXPECT_TRUE(map.has_value()) << text;
    return map.value_or(ArgMap{});
}

// Sets just the two fields the family tests depend on and leaves the rest of LaunchEngine at its
// defaults. Passing nullopt as the name means a family can be recognised from the image alone.
LaunchEngine engine_of(std::optional<std::string> name, std::string image) {
    LaunchEngine engine;
    engine.name = std::move(name);
    engine.docker_image = std::move(image);
    return engine;
}

TEST(RenderArgValue, EveryJsonKindHasOneText) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"1", "1"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.0", "1.0"},
        {"0.5", "0.5"},
        {"1e21", "1e21"},
        {R"("a b")", "a b"},
        {R"([1,2,"x"])", "1,2,x"},
        {"[]", ""},
        {R"([[1,2],true])", "1,2,true"},
        {R"({"k":1})", "[object Object]"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(render_arg_value(bj::parse(json)), text) << json;
}

TEST(RenderMappedArguments, EachSourceAndValueShape) {
    // Rows fill these fields by position. In a row ending in 1, {}, {}, {} the last three are no
    // model file, no arguments and no environment, so a new field in the middle would shift the
    // meaning of every row.
    struct Case {
        std::string_view name;
        std::string_view map;
        std::string_view params;
        std::size_t gpus;
        std::optional<std::string> model_file;
        Strings args;
        Pairs env;
    };
    // The rows fix when a mapping stays silent. A false needs a negative_flag to show up as an
    // argument, but an env: target has no such form and carries the word false. A GPU count is
    // written from two upwards. A null parameter counts as absent, so a default source falls back
    // to its own value, and emits nothing if that is null too.
    const std::vector<Case> cases{
        {"fixed true is the flag alone",
         R"({"e":{"flag":"--eager","source":"fixed","value":true}})",
         "{}",
         1,
         {},
         {"--eager"},
         {}},
        {"fixed false with negative flag",
         R"({"e":{"flag":"--eager","source":"fixed","value":false,"negative_flag":"--no-eager"}})",
         "{}",
         1,
         {},
         {"--no-eager"},
         {}},
        {"fixed false without negative flag",
         R"({"e":{"flag":"--eager","source":"fixed","value":false}})",
         "{}",
         1,
         {},
         {},
         {}},
        {"env flag keeps a false as text",
         R"({"e":{"flag":"env:VLLM_X","source":"fixed","value":false}})",
         "{}",
         1,
         {},
         {},
         {{"VLLM_X", "false"}}},
        {"gpu count with one gpu emits nothing", R"({"tp":{"flag":"--tp","source":"gpu.count"}})", "{}", 1, {}, {}, {}},
        {"gpu count with no gpu emits nothing", R"({"tp":{"flag":"--tp","source":"gpu.count"}})", "{}", 0, {}, {}, {}},
        {"gpu count with two gpus", R"({"tp":{"flag":"--tp","source":"gpu.count"}})", "{}", 2, {}, {"--tp", "2"}, {}},
        {"default with null parameter falls back",
         R"({"len":{"flag":"--max-len","source":"default","value":4096}})",
         R"({"len":null})",
         1,
         {},
         {"--max-len", "4096"},
         {}},
        {"default with a parameter takes it",
         R"({"len":{"flag":"--max-len","source":"default","value":4096}})",
         R"({"len":8192})",
         1,
         {},
         {"--max-len", "8192"},
         {}},
        {"default null both ways emits nothing",
         R"({"len":{"flag":"--max-len","source":"default","value":null}})",
         R"({"len":null})",
         1,
         {},
         {},
         {}},
        {"recipe param absent emits nothing",
         R"({"q":{"flag":"--quant","source":"recipe.params"}})",
         "{}",
         1,
         {},
         {},
         {}},
        {"recipe param float keeps its point",
         R"({"t":{"flag":"--temp","source":"recipe.params"}})",
         R"({"t":1.0})",
         1,
         {},
         {"--temp", "1.0"},
         {}},
        {"model repo, port and local file in map order",
         R"({"m":{"flag":"--model","source":"model.localFile"},"r":{"flag":"--served","source":"model.hfRepo"},)"
         R"("p":{"flag":"--port","source":"runtime.port"}})",
         "{}",
         1,
         std::string("/c/hub/x.gguf"),
         {"--model", "/c/hub/x.gguf", "--served", "org/m", "--port", "8001"},
         {}},
        {"local file without a file emits nothing",
         R"({"m":{"flag":"--model","source":"model.localFile"}})",
         "{}",
         1,
         {},
         {},
         {}},
        {"env flag with a port",
         R"({"p":{"flag":"env:PORT","source":"runtime.port"}})",
         "{}",
         1,
         {},
         {},
         {{"PORT", "8001"}}},
    };
    // The repository org/m and port 8001 are the same for every row, which is where the expected
    // --served and --port values come from. Both outputs are compared each time, so a mapping that
    // lands in the environment must also leave the arguments untouched.
    for (const Case& c : cases) {
        const ArgMap map = map_of(c.map);
        const auto out =
            render_mapped_arguments(map, bj::parse(c.params).as_object(), "org/m", c.model_file, 8001, c.gpus);
        EXPECT_EQ(out.args, c.args) << c.name;
        EXPECT_EQ(out.env, c.env) << c.name;
    }
}

// The refused texts cover an absent map, broken JSON, JSON that is not an object, and entries
// lacking a flag or a source. The last one shows that source names are case-sensitive: Fixed is
// not fixed.
TEST(ParseArgsMap, RefusesEverythingButAnObjectOfMappings) {
    for (std::optional<std::string> text :
         std::vector<std::optional<std::string>>{std::nullopt, "not json", "[]", "5", R"({"a":{"source":"fixed"}})",
                                                 R"({"a":{"flag":"--a"}})", R"({"a":{"flag":"--a","source":"Fixed"}})"})
        EXPECT_FALSE(parse_args_map(text).has_value()) << text.value_or("<absent>");
    // The keys are written z before a so that a container sorted by key would fail here. Arguments
    // are rendered in map order, so the order of the document has to survive parsing.
    const auto map =
        parse_args_map(std::string(R"({"z":{"flag":"--z","source":"fixed"},"a":{"flag":"--a","source":"fixed"}})"));
    ASSERT_TRUE(map);
    // Fatal on purpose: the two index accesses below would read past the end of a shorter map.
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ((*map)[0].first, "z");
    EXPECT_EQ((*map)[1].first, "a");
}

// In contrast to the argument map, a fault here yields no configuration rather than an error. A
// path without a port_source counts as a fault as well, so a half-filled check is dropped whole.
TEST(ParseHealthCheck, LenientAboutEveryFault) {
    EXPECT_FALSE(parse_health_check(std::nullopt));
    EXPECT_FALSE(parse_health_check(std::string("{oops")));
    EXPECT_FALSE(parse_health_check(std::string(R"({"path":"/ready"})")));
    const auto config = parse_health_check(std::string(R"({"path":"/ready","port_source":"runtime.port"})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->path, "/ready");
}

TEST(UnmappedRecipeParams, NonNullParametersWithoutEntryInRecipeOrder) {
    const ArgMap map = map_of(R"({"mapped":{"flag":"--m","source":"recipe.params"}})");
    // Plain auto gives the test an object of its own; a reference would dangle once the parsed
    // temporary is gone. Of the four keys, mapped drops out because the map has an entry for it
    // and gone because it is null. That leaves z then a, in recipe order and not sorted.
    const auto params = bj::parse(R"({"z":1,"mapped":2,"gone":null,"a":"x"})").as_object();
    EXPECT_EQ(unmapped_recipe_params(params, map), (Strings{"z", "a"}));
}

TEST(AppendFixedArgs, CommentsAndEmptyLinesSkippedTokensSplitOnWhiteSpace) {
    // Quotes have no special meaning: 'a b' becomes the two tokens 'a and b', quote characters
    // included, so a value with a space cannot be written this way. The row with \r\n shows that a
    // carriage return is stripped like other white space and does not stick to --x.
    const std::vector<std::pair<std::optional<std::string>, Strings>> cases{
        {std::nullopt, {}},
        {"# a comment\n\n  --a 1\t\"two\"  \n", {"--a", "1", "\"two\""}},
        {"  # indented comment\n--x\r\n--y=z", {"--x", "--y=z"}},
        {"--k 'a b'", {"--k", "'a", "b'"}},
    };
    // Starting from a non-empty list proves that the tokens are added behind what is already
    // there, and that an absent text leaves the list as it was.
    for (const auto& [text, expected] : cases) {
        Strings args{"--first"};
        append_fixed_args(args, text);
        Strings want{"--first"};
        want.insert(want.end(), expected.begin(), expected.end());
        EXPECT_EQ(args, want) << text.value_or("<absent>");
    }
}

TEST(MemoryFraction, ScalesBothFormsOnlyInRange) {
    // With 80 in total and 4 held back, the factor is (80 - 4) / 80 = 0.95. Hence 0.9 becomes
    // 0.855 and 1 becomes 0.95 in the rows below.
    const VramClass card{80, 4};
    struct Case {
        std::optional<VramClass> vram;
        Strings in;
        Strings out;
    };
    // A value is scaled when it is above 0 and at most 1; 0, 1.5, nan and plain words stay exactly
    // as written. The card has to give a usable factor too: a reserve of 0, one equal to the
    // total, one above it, or no card at all leaves the arguments alone. A flag at the end of the
    // list has no value to read and is kept.
    const std::vector<Case> cases{
        {card, {"--gpu-memory-utilization=0.9"}, {"--gpu-memory-utilization=0.855"}},
        {card, {"--mem-fraction-static", "0.9", "--x"}, {"--mem-fraction-static", "0.855", "--x"}},
        {card, {"--gpu-memory-utilization", "1"}, {"--gpu-memory-utilization", "0.95"}},
        {card, {"--gpu-memory-utilization", "1.5"}, {"--gpu-memory-utilization", "1.5"}},
        {card, {"--gpu-memory-utilization", "abc"}, {"--gpu-memory-utilization", "abc"}},
        {card, {"--gpu-memory-utilization", "0"}, {"--gpu-memory-utilization", "0"}},
        {card, {"--gpu-memory-utilization", "nan"}, {"--gpu-memory-utilization", "nan"}},
        // The flag's value position is skipped even when it stays, so a
        // second flag written as the first one's value is not scaled.
        {card,
         {"--gpu-memory-utilization", "--mem-fraction-static", "0.9"},
         {"--gpu-memory-utilization", "--mem-fraction-static", "0.9"}},
        {card, {"--gpu-memory-utilization"}, {"--gpu-memory-utilization"}},
        {card, {"=0.9", "--other=0.9"}, {"=0.9", "--other=0.9"}},
        {VramClass{80, 0}, {"--gpu-memory-utilization=0.9"}, {"--gpu-memory-utilization=0.9"}},
        {VramClass{80, 80}, {"--gpu-memory-utilization=0.9"}, {"--gpu-memory-utilization=0.9"}},
        {VramClass{80, 90}, {"--gpu-memory-utilization=0.9"}, {"--gpu-memory-utilization=0.9"}},
        {std::nullopt, {"--gpu-memory-utilization=0.9"}, {"--gpu-memory-utilization=0.9"}},
    };
    for (const Case& c : cases) {
        // The function edits the list in place, so each row works on a copy and its input stays
        // available. The failure text uses the first input argument, so a row must have at least
        // one.
        Strings args = c.in;
        scale_memory_fraction_args(args, c.vram);
        EXPECT_EQ(args, c.out) << c.in.front();
    }
    // Even a factor of 1 goes through number formatting: 0.5 gets no trailing zeros, while 0.0005
    // comes out as 0.001. A leading plus sign is accepted and does not reappear, so +0.5 times 0.5
    // gives 0.25.
    EXPECT_EQ(scale_memory_fraction("0.5", 1.0), "0.5");
    EXPECT_EQ(scale_memory_fraction("0.0005", 1.0), "0.001");
    EXPECT_EQ(scale_memory_fraction("+0.5", 0.5), "0.25");
}

// An action applies when both lists match the launch: the engine must belong to one of the
// families, with * standing for any, and the runtime must be listed.
CudaDeviceOrderAction cuda_order(Strings families, std::vector<EngineRuntimeKind> runtimes) {
    return CudaDeviceOrderAction{CudaDeviceOrder::PciBusId, std::move(families), std::move(runtimes)};
}

TEST(BuildEngineEnv, OrderAndPolicies) {
    const auto docker = EngineRuntimeKind::Docker;
    const auto process = EngineRuntimeKind::Process;
    const LaunchEngine vllm = engine_of("vllm", "vllm/vllm-openai:v0.8.5");
    const LaunchEngine ollama = engine_of(std::nullopt, "ollama/ollama:latest");
    // These entries open the environment in every row, ahead of mapped pairs and policy results.
    // HF_HOME repeats the /models passed as the first argument in the loop below, so the two must
    // change together.
    const Strings base{"HF_HOME=/models", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
    auto with = [&](Strings tail) {
        Strings all = base;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Case {
        std::string_view name;
        Pairs pairs;
        std::vector<EnginePolicyAction> actions;
        EngineRuntimeKind runtime;
        LaunchEngine engine;
        std::optional<VramClass> vram;
        Strings env;
    };
    // A policy replaces an entry instead of adding a second one: the mapped FASTEST_FIRST
    // disappears and PCI_BUS_ID is placed last, after Z=1. The Ollama overhead converts the
    // reserve from GiB to bytes, 1.5 * 1073741824 = 1610612736, and is left out when the reserve
    // is 0 or the engine is another one.
    const std::vector<Case> cases{
        {"mapped pairs follow the hub settings",
         {{"A", "1"}, {"B", "x y"}},
         {},
         docker,
         vllm,
         {},
         with({"A=1", "B=x y"})},
        {"two applying actions leave one entry",
         {},
         {cuda_order({"vllm"}, {docker}), cuda_order({"*"}, {docker, process})},
         docker,
         vllm,
         {},
         with({"CUDA_DEVICE_ORDER=PCI_BUS_ID"})},
        {"a mapped CUDA_DEVICE_ORDER moves to the end",
         {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}, {"Z", "1"}},
         {cuda_order({"VLLM"}, {docker})},
         docker,
         vllm,
         {},
         with({"Z=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"})},
        {"an action for another runtime does nothing", {}, {cuda_order({"*"}, {process})}, docker, vllm, {}, base},
        {"an action for another family does nothing", {}, {cuda_order({"sglang"}, {docker})}, docker, vllm, {}, base},
        {"ollama gets its overhead in bytes",
         {},
         {},
         docker,
         ollama,
         VramClass{24, 1.5},
         with({"OLLAMA_GPU_OVERHEAD=1610612736"})},
        {"ollama without reserve gets none", {}, {}, docker, ollama, VramClass{24, 0}, base},
        {"other engines get no overhead", {}, {}, docker, vllm, VramClass{24, 1.5}, base},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build_engine_env("/models", c.pairs, c.actions, c.runtime, c.engine, c.vram), c.env) << c.name;
}

TEST(EngineFamilyMatches, NameImagePathAndComponents) {
    // Combines a registry with a port, a tag and a digest, so the parser has to tell the colon of
    // the port from the colon of the tag.
    const LaunchEngine registry_image =
        engine_of(std::nullopt, "registry.local:5000/vllm/vllm-openai:v0.8.5@sha256:0123abcd");
    // A colon before a slash belongs to the registry, so registry.local:5000 is a matching
    // component. In host:5000 no slash follows, so 5000 is a tag and the family is host alone.
    // Tags do not match, which is why v0.8.5 fails. Case is ignored on both sides, and an engine
    // name can match where the image does not.
    const std::vector<std::tuple<std::string_view, LaunchEngine, bool>> cases{
        {"vllm", registry_image, true},
        {"VLLM", registry_image, true},
        {"vllm-openai", registry_image, true},
        {"registry.local:5000", registry_image, true},
        {"v0.8.5", registry_image, false},
        {"sglang", registry_image, false},
        {"*", engine_of(std::nullopt, "x"), true},
        {"SGLang", engine_of("sglang", "lmsys/runtime:1"), true},
        {"lmsys/runtime", engine_of(std::nullopt, "LMSYS/Runtime:1"), true},
        {"host:5000", engine_of(std::nullopt, "host:5000"), false},
        {"host", engine_of(std::nullopt, "host:5000"), true},
    };
    for (const auto& [family, engine, expected] : cases)
        EXPECT_EQ(engine_family_matches(family, engine), expected) << family << " / " << engine.docker_image;
}

// Leading, repeated and trailing white space must not produce empty tokens, because each token
// would become an argument of its own. An absent command gives an empty list.
TEST(ProcessArgv, SplitsOnWhiteSpace) {
    EXPECT_EQ(process_argv(std::nullopt), Strings{});
    EXPECT_EQ(process_argv(std::string("  python -m  vllm.entrypoints\t")),
              (Strings{"python", "-m", "vllm.entrypoints"}));
}

// Gives each test a private cache directory on disk: stage fills it, resolve runs the file choice
// against it, and the directory is removed afterwards.
class GgufResolve : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, since mkdtemp replaces the X characters in place with the name
        // of the directory it creates.
        char pattern[] = "/tmp/crvn-gguf-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fsys::remove_all(root_); }

    // Writes the files as the snapshot kRevision of org/m. Until it has run, resolve reports that
    // no revision ref exists. The list is taken by value so that the names can be moved out.
    void stage(std::vector<std::string> files) {
        std::vector<test::HubFile> hub;
        for (std::string& file : files) hub.push_back({std::move(file), "w", {}});
        test::write_hub_repo(root_, "org/m", kRevision, hub);
    }
    // root_ is where the files are on the host and /models/ is the cache as a container sees it. A
    // Docker launch therefore gets a path under /models, a process launch one under root_. The
    // trailing slash checks that joining does not leave a double slash.
    std::expected<std::string, std::string> resolve(std::optional<std::string> pin = {},
                                                    EngineRuntimeKind kind = EngineRuntimeKind::Docker,
                                                    std::optional<std::string> revision = {}) {
        ModelRef model;
        model.hf_repo = "org/m";
        model.gguf_file = std::move(pin);
        model.revision = std::move(revision);
        return resolve_gguf_model_file(model, root_, "/models/", kind);
    }

    static constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
    fsys::path root_;
};

// The second shard is staged first, so the choice cannot come from the order of the list. The
// mmproj file must not count as a model of its own, or the snapshot would look like two
// quantisations and be refused.
TEST_F(GgufResolve, ShardsAreOneGroupAndTheFirstShardIsChosen) {
    stage({"M-Q4-00002-of-00002.gguf", "M-Q4-00001-of-00002.gguf", "mmproj-f16.gguf", "config.json"});
    EXPECT_EQ(resolve(), fmt::format("/models/hub/models--org--m/snapshots/{}/M-Q4-00001-of-00002.gguf", kRevision));
    EXPECT_EQ(resolve({}, EngineRuntimeKind::Process),
              fmt::format("{}/hub/models--org--m/snapshots/{}/M-Q4-00001-of-00002.gguf", root_.string(), kRevision));
}

TEST_F(GgufResolve, TwoQuantisationsNeedAPin) {
    stage({"M-Q4-00001-of-00002.gguf", "M-Q4-00002-of-00002.gguf", "sub/M-Q8.gguf"});
    // Three files make two groups: the shard suffix is dropped and the name lowered, so both M-Q4
    // shards become m-q4.gguf, while the subdirectory stays part of sub/m-q8.gguf.
    EXPECT_EQ(resolve(), std::unexpected(std::string(
                             "model org/m stages 2 GGUF quantisations side by side (m-q4.gguf, sub/m-q8.gguf); pin the "
                             "file to launch on the recipe (gguf_file) or keep a single quantisation")));
    const std::string prefix = fmt::format("/models/hub/models--org--m/snapshots/{}/", kRevision);
    // A pin may be the path inside the snapshot, the bare file name or the group name as the error
    // lists it; case and surrounding blanks do not matter.
    for (std::string pin : {"sub/M-Q8.gguf", "M-Q8.gguf", "  sub/m-q8.gguf ", "m-q4.gguf"})
        EXPECT_TRUE(resolve(pin).has_value()) << pin;
    EXPECT_EQ(resolve("M-Q8.gguf"), prefix + "sub/M-Q8.gguf");
    // Pinning a later shard still yields the first one, as the pin selects the group and not the
    // single file.
    EXPECT_EQ(resolve("M-Q4-00002-of-00002.gguf"), prefix + "M-Q4-00001-of-00002.gguf");
    EXPECT_EQ(resolve("Q2.gguf"),
              std::unexpected(std::string(
                  "model org/m does not stage the pinned GGUF file \"Q2.gguf\"; staged: m-q4.gguf, sub/m-q8.gguf")));
}

// The steps build on each other and must stay in this order: nothing staged, then a snapshot with
// just an mmproj file, then a ref whose snapshot is gone.
TEST_F(GgufResolve, NoGroupAndMissingStaging) {
    EXPECT_EQ(resolve(), std::unexpected(std::string("model org/m is not staged (no revision ref)")));
    stage({"mmproj-model.gguf"});
    EXPECT_EQ(resolve(), std::unexpected(std::string("model org/m has no .gguf file in its staged snapshot — this "
                                                     "engine loads a local GGUF file")));
    // On the same snapshot a pin changes the message: it names the file that was asked for and
    // says that none is staged.
    EXPECT_EQ(resolve("x.gguf"),
              std::unexpected(std::string("model org/m does not stage the pinned GGUF file \"x.gguf\"; staged: none")));
    // Removes the snapshots but leaves the ref, so the revision is still known and the error can
    // name it.
    fsys::remove_all(root_ / "hub/models--org--m/snapshots");
    EXPECT_EQ(resolve(), std::unexpected(fmt::format("model org/m snapshot {} is missing from the cache", kRevision)));
}

TEST_F(GgufResolve, APinnedRevisionWinsOnlyWhenItsSnapshotExists) {
    stage({"a.gguf"});
    const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
    // Made by hand instead of through stage, so that kRevision remains the staged default and this
    // snapshot can be reached by pinning alone.
    fsys::create_directories(root_ / "hub/models--org--m/snapshots" / other);
    {
        // An empty file is enough, because the choice goes by file name.
        std::FILE* f = std::fopen((root_ / "hub/models--org--m/snapshots" / other / "b.gguf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // The blanks around the revision must be trimmed before the snapshot is looked up; b.gguf
    // exists in this snapshot alone, so the path proves which one was used.
    EXPECT_EQ(resolve({}, EngineRuntimeKind::Docker, " " + other + " "),
              fmt::format("/models/hub/models--org--m/snapshots/{}/b.gguf", other));
    // A pinned revision without a snapshot is not an error: the result falls back to the staged
    // revision and its a.gguf.
    EXPECT_EQ(resolve({}, EngineRuntimeKind::Docker, "missing"),
              fmt::format("/models/hub/models--org--m/snapshots/{}/a.gguf", kRevision));
}

}  // namespace
}  // namespace corvane::args_map
