/*
 * Drives the import module's probe, import, delete and cancel commands with JSON payloads and
 * compares the text that comes back, so both the checks and their exact wording are pinned. The
 * tests start from a valid hub or raw payload, break one thing in it, and expect either the
 * refusal for that fault or the text showing that the engine was reached. The fixture's engine
 * hook copies no model data, which lets an import be followed through all its checks without real
 * files. Later tests cover the unit limit, decoding faults, deletion, cancelling, and the kind of
 * error given when the capability or command is not available.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/model_import/import_plan.h"
#include "modules/model_import/import_support.h"
#include "modules/model_import/payload_builders.h"

namespace corvane::model_import {
namespace {

using namespace test_support;
namespace bj = boost::json;

// The engine's failure text behind the "error: " prefix. It has no "bad payload: " part, so a
// payload that passed the checks cannot be mistaken for one that was refused.
constexpr std::string_view kEngineReached = "error: the engine was reached";

// One row of the import table: base builds a fresh payload, change edits it in place, and answer
// is the whole text expected back. The name is used only to label a failure.
struct Case {
    std::string name;
    std::function<bj::object()> base;
    std::function<void(bj::object&)> change;
    std::string answer;
};

// Adds the prefix that a refused payload carries, so the rows hold just the reason: bad("path is
// required") gives "error: bad payload: path is required".
std::string bad(std::string_view text) { return fmt::format("error: bad payload: {}", text); }

// Every import that passes the checks reaches a stand-in engine that fails
// at once, so a sound payload answers with the stand-in's text.
class ModelImportCommandsTest : public ImportModuleTest {
protected:
    // Replaces the base fixture's module with one whose engine is the hook below; the other hooks
    // keep their defaults. The hooks are moved in, so they must be complete before the module is
    // made.
    ModelImportCommandsTest() {
        ImportTaskHooks hooks;
        hooks.engine = [](ImportEngineInputs) { return refuse(); };
        module = make_model_import_module_with(std::move(hooks));
    }

    // A static coroutine without parameters: its frame refers neither to the fixture nor to the
    // engine inputs, so nothing can dangle while it is awaited.
    static boost::asio::awaitable<std::expected<ImportRunResult, ModelImportError>> refuse() {
        co_return std::unexpected(ModelImportError::invalid("the engine was reached"));
    }
};

// Several rows hold more than one fault and so fix which check speaks first. "/models/../etc", for
// example, also differs from the probed path, yet the traversal text must win. Reordering the
// checks changes these answers even if each check still works.
TEST_F(ModelImportCommandsTest, ImportChecksInOrder) {
    const std::string hub_bad = bad("expected Hugging Face repository plan is inconsistent");
    const std::string raw_bad = bad("raw weights require one anonymous expected repository");
    const std::string ids_bad = bad("expected import unit ids must be unique lowercase sha256 digests");
    const std::string selection_bad = bad("selectedUnitIds must be a non-empty unique subset of the preflight units");
    const std::string mismatch = bad("expected import units do not match their repositories");
    const std::string slug_bad = bad("slug must already be normalized by the private model rule");
    const std::string ok(kEngineReached);
    // 2^53 is 9007199254740992, the first size refused; one less is accepted. Below it every whole
    // number fits a double exactly, so sizes survive JSON readers that use doubles. The accepted
    // row raises only the unit's size, which shows that unit sizes are not added up against the
    // repository's size.
    constexpr std::uint64_t two53 = std::uint64_t{1} << 53;
    const auto nothing = [](bj::object&) {};
    // Rows change just what their check needs, and related fields are changed together so that an
    // earlier check does not answer instead. The hfRepo with a NUL passes its length, 7, because a
    // string built from the bare literal would stop at "org/m" and hold no NUL.
    const std::vector<Case> cases = {
        {"a sound hub import", hub_import, nothing, ok},
        {"a sound raw import", raw_import, nothing, ok},
        {"operationId of 128 bytes", hub_import, [](bj::object& p) { p["operationId"] = std::string(128, 'a'); }, ok},
        {"operationId of 129 bytes", hub_import, [](bj::object& p) { p["operationId"] = std::string(129, 'a'); },
         bad("operationId must contain 1 to 128 characters")},
        {"operationId of blanks", hub_import, [](bj::object& p) { p["operationId"] = "   "; },
         bad("operationId must contain 1 to 128 characters")},
        {"operationId empty", hub_import, [](bj::object& p) { p["operationId"] = ""; },
         bad("operationId must contain 1 to 128 characters")},
        {"operationId of 64 two-byte characters", hub_import,
         [](bj::object& p) {
             // 64 characters of two bytes each make exactly 128 bytes, the longest id accepted.
             std::string id;
             for (int i = 0; i < 64; ++i) id += "\xC3\xA9";
             p["operationId"] = id;
         },
         ok},
        {"operationId of 65 two-byte characters counts bytes", hub_import,
         [](bj::object& p) {
             // 65 characters make 130 bytes, so this is refused although the character count is
             // far below 128.
             std::string id;
             for (int i = 0; i < 65; ++i) id += "\xC3\xA9";
             p["operationId"] = id;
         },
         bad("operationId must contain 1 to 128 characters")},
        {"traversal before any comparison", hub_import, [](bj::object& p) { p["path"] = "/models/../etc"; },
         bad("path traversal ('..') is not allowed")},
        {"relative path", hub_import, [](bj::object& p) { p["path"] = "data/hubs"; }, bad("path must be absolute")},
        {"blank path", hub_import, [](bj::object& p) { p["path"] = "  "; }, bad("path is required")},
        {"path differs from the probe", hub_import, [](bj::object& p) { p["path"] = "/data/hubs/"; },
         bad("path must equal the canonical path returned by the preflight")},
        {"raw with two repositories counted", raw_import, [](bj::object& p) { expected_of(p)["repoCount"] = 2; },
         raw_bad},
        {"raw with a size that differs", raw_import, [](bj::object& p) { expected_of(p)["totalBytes"] = 9; }, raw_bad},
        {"raw whose unit is a repository", raw_import,
         [](bj::object& p) {
             // Only the unit is changed; the expected record still describes raw weights. The unit
             // also gets a repository name and revision, and the raw rule still refuses it.
             unit_of(p, 0)["kind"] = "repository";
             unit_of(p, 0)["hf_repo"] = "o/n";
             unit_of(p, 0)["revision"] = kRev;
         },
         raw_bad},
        {"hub repoCount disagrees", hub_import, [](bj::object& p) { expected_of(p)["repoCount"] = 2; }, hub_bad},
        {"hub without repositories", hub_import,
         [](bj::object& p) {
             // The count is set to 0 to agree with the empty array, so the refusal cannot come
             // from a wrong repoCount, which has its own row.
             expected_of(p)["repositories"] = bj::array{};
             expected_of(p)["repoCount"] = 0;
         },
         hub_bad},
        {"hub total disagrees", hub_import, [](bj::object& p) { expected_of(p)["totalBytes"] = 99; }, hub_bad},
        {"blank hfRepo", hub_import, [](bj::object& p) { repo_of(p)["hfRepo"] = "  "; }, hub_bad},
        {"hfRepo holding a NUL", hub_import, [](bj::object& p) { repo_of(p)["hfRepo"] = std::string("org/m\0x", 7); },
         hub_bad},
        {"hfRepo holding a backslash", hub_import, [](bj::object& p) { repo_of(p)["hfRepo"] = "org\\m"; }, hub_bad},
        {"revision of 39 digits", hub_import, [](bj::object& p) { repo_of(p)["revision"] = std::string(39, 'a'); },
         hub_bad},
        {"revision not hexadecimal", hub_import, [](bj::object& p) { repo_of(p)["revision"] = std::string(40, 'g'); },
         hub_bad},
        {"upper-case revision passes the plan check", hub_import,
         [](bj::object& p) {
             // The repository and both units must change together, since a unit whose revision
             // differs from its repository's is refused as a mismatch. Forty times 'A' is still
             // hexadecimal, so case alone does not fail the plan check.
             repo_of(p)["revision"] = std::string(40, 'A');
             for (std::size_t i = 0; i < 2; ++i) unit_of(p, i)["revision"] = std::string(40, 'A');
         },
         ok},
        {"repository size of 2^53", hub_import,
         [&](bj::object& p) {
             // The total is raised along with the repository's size, so the two still agree and
             // the size limit is what refuses the plan.
             repo_of(p)["sizeBytes"] = two53;
             expected_of(p)["totalBytes"] = two53;
         },
         hub_bad},
        {"repository without unit ids", hub_import, [](bj::object& p) { repo_of(p)["unitIds"] = bj::array{}; },
         hub_bad},
        {"source path leaving the folder", hub_import,
         [](bj::object& p) { repo_of(p)["sourceRelativePath"] = "../elsewhere"; }, hub_bad},
        {"absolute source path", hub_import, [](bj::object& p) { repo_of(p)["sourceRelativePath"] = "/etc"; }, hub_bad},
        {"source path of the folder itself", hub_import, [](bj::object& p) { repo_of(p)["sourceRelativePath"] = "."; },
         ok},
        {"no units", hub_import, [](bj::object& p) { expected_of(p)["units"] = bj::array{}; },
         bad("expected import units must contain 1 to 2048 entries")},
        {"unit size of 2^53", hub_import, [&](bj::object& p) { unit_of(p, 0)["size_bytes"] = two53; }, ids_bad},
        {"unit size of 2^53 - 1", hub_import, [&](bj::object& p) { unit_of(p, 0)["size_bytes"] = two53 - 1; }, ok},
        {"upper-case unit id", hub_import,
         [](bj::object& p) {
             // The row depends on kId2 holding at least one letter from a to f, because digits are
             // the same in upper case. The cast to unsigned char is needed since std::toupper is
             // undefined for negative char values.
             std::string upper = kId2;
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             unit_of(p, 1)["id"] = upper;
         },
         ids_bad},
        {"two units with one id", hub_import, [](bj::object& p) { unit_of(p, 1)["id"] = kId1; }, ids_bad},
        {"empty selection", hub_import, [](bj::object& p) { p["selectedUnitIds"] = bj::array{}; }, selection_bad},
        {"an id selected twice", hub_import,
         [](bj::object& p) {
             // Both entries name a known unit, so only the repetition can be at fault.
             p["selectedUnitIds"] = bj::array{kId1, kId1};
         },
         selection_bad},
        {"an id not in the units", hub_import,
         [](bj::object& p) { p["selectedUnitIds"] = bj::array{std::string(64, 'a')}; }, selection_bad},
        {"mode unavailable gives its reason", hub_import,
         [](bj::object& p) {
             // The base payload selects the first unit alone, so that unit's link mode decides.
             // Its reason is passed on word for word as the refusal.
             p["mode"] = "link";
             unit_of(p, 0)["modes"].as_object()["link"] = bj::object{{"available", false}, {"reason", "too far"}};
         },
         bad("too far")},
        {"mode unavailable without a reason", hub_import,
         [](bj::object& p) {
             // With no reason to pass on, the answer falls back to a general text that names the
             // mode.
             p["mode"] = "link";
             unit_of(p, 0)["modes"].as_object()["link"] = bj::object{{"available", false}};
         },
         bad("selected import mode Link is unavailable")},
        {"an unselected unit's modes do not matter", hub_import,
         [](bj::object& p) {
             // The second unit is not selected, so its unavailable link mode must not block the
             // import.
             p["mode"] = "link";
             unit_of(p, 1)["modes"].as_object()["link"] = bj::object{{"available", false}, {"reason", "far"}};
         },
         ok},
        {"move of part of a repository", hub_import, [](bj::object& p) { p["mode"] = "move"; },
         bad("move requires every import unit of repository org/m")},
        {"move of a whole repository", hub_import,
         [](bj::object& p) {
             // A move needs every unit of the repository, and the unchanged base selects one of
             // two. The ids are given in reverse order to show that the order of the selection
             // does not matter.
             p["mode"] = "move";
             p["selectedUnitIds"] = bj::array{kId2, kId1};
         },
         ok},
        {"unit of another repository", hub_import, [](bj::object& p) { unit_of(p, 1)["hf_repo"] = "org/other"; },
         mismatch},
        {"unit of another revision", hub_import, [](bj::object& p) { unit_of(p, 1)["revision"] = kRev2; }, mismatch},
        {"unit no repository lists", hub_import, [](bj::object& p) { repo_of(p)["unitIds"] = bj::array{kId1}; },
         mismatch},
        {"hub with a null slug", hub_import, [](bj::object& p) { p["slug"] = nullptr; }, ok},
        {"hub with an empty slug", hub_import, [](bj::object& p) { p["slug"] = ""; },
         bad("Hugging Face imports require their probed repository plan and no slug")},
        {"hub with a content proof", hub_import, [](bj::object& p) { p["expectedRootSha256"] = std::string(64, 'a'); },
         bad("Hugging Face imports require their probed repository plan and no slug")},
        {"raw without a slug", raw_import, [](bj::object& p) { p.erase("slug"); },
         bad("slug is required for raw weights")},
        {"raw with a null slug", raw_import, [](bj::object& p) { p["slug"] = nullptr; },
         bad("slug is required for raw weights")},
        {"raw slug with upper case", raw_import, [](bj::object& p) { p["slug"] = "My-model"; }, slug_bad},
        {"raw slug of 65 bytes", raw_import, [](bj::object& p) { p["slug"] = std::string(65, 'a'); }, slug_bad},
        {"raw slug of 64 bytes", raw_import, [](bj::object& p) { p["slug"] = std::string(64, 'a'); }, ok},
        {"raw slug not normalised", raw_import, [](bj::object& p) { p["slug"] = "a--b"; }, slug_bad},
        {"upper-case content proof", raw_import, [](bj::object& p) { p["expectedRootSha256"] = std::string(64, 'A'); },
         bad("expectedRootSha256 must be a lowercase sha256 digest")},
        {"short content proof", raw_import, [](bj::object& p) { p["expectedRootSha256"] = std::string(63, 'a'); },
         bad("expectedRootSha256 must be a lowercase sha256 digest")},
        {"lower-case content proof", raw_import, [](bj::object& p) { p["expectedRootSha256"] = std::string(64, 'a'); },
         ok},
        {"unknown keys of the echoed record are skipped", hub_import,
         [](bj::object& p) {
             // Extra keys are tolerated at two depths of the echoed record, the record itself and
             // a unit. The request around it is stricter: a probe or deletion with an unknown
             // field is refused.
             expected_of(p)["future"] = 1;
             unit_of(p, 0)["future"] = true;
         },
         ok},
        {"missing suggestedSlug and reason read as null", hub_import,
         [](bj::object& p) {
             // These two fields may be left out, unlike the record's modes, whose absence is a
             // decoding fault in a later test.
             expected_of(p).erase("suggestedSlug");
             unit_of(p, 0)["modes"].as_object()["copy"].as_object().erase("reason");
         },
         ok},
    };
    // Each row builds its own payload, so no edit leaks into the next one. EXPECT_EQ lets the loop
    // go on after a failure, and the row's name tells which case broke.
    for (const auto& c : cases) {
        bj::object payload = c.base();
        c.change(payload);
        EXPECT_EQ(answer(kCmdImport, payload), c.answer) << c.name;
    }
}

TEST_F(ModelImportCommandsTest, UnitCountLimitIs2048) {
    // Builds a hub import with count units that is consistent in all other ways, so the number of
    // units is the only thing that can be refused.
    auto with_units = [](std::size_t count) {
        bj::object p = hub_import();
        bj::array units;
        bj::array ids;
        for (std::size_t i = 0; i < count; ++i) {
            // The index makes each key different, "g0.gguf", "g1.gguf" and so on. The id is
            // derived from the key, so the ids are unique too and the duplicate check stays quiet.
            const std::string key = fmt::format("g{}.gguf", i);
            const std::string id = import_unit_id("gguf_quant", "org/m", kRev, key);
            units.push_back(gguf_unit(id, key));
            ids.emplace_back(id);
        }
        // One id is enough for a valid selection, since the base payload's mode does not demand
        // whole repositories.
        p["selectedUnitIds"] = bj::array{ids[0]};
        // The repository must list the same ids as the units, or the import would be refused as a
        // mismatch.
        repo_of(p)["unitIds"] = ids;
        expected_of(p)["units"] = std::move(units);
        return p;
    };
    // The limit is inclusive: 2048 units reach the engine and 2049 do not.
    EXPECT_EQ(answer(kCmdImport, with_units(2048)), kEngineReached);
    EXPECT_EQ(answer(kCmdImport, with_units(2049)), bad("expected import units must contain 1 to 2048 entries"));
}

TEST_F(ModelImportCommandsTest, DecodingFaultsAreBadPayloads) {
    const std::vector<std::pair<bj::value, std::string>> cases = {
        {js(R"({"path":"/data","extra":1})"), "unknown field `extra`"},
        {js(R"({})"), "missing field `path`"},
        {js(R"({"path":5})"), "invalid type: integer `5`"},
    };
    // Only the start of the answer is compared, because the decoder may add to its message, for
    // instance what it expected instead. The full text is printed on failure.
    for (const auto& [payload, fault] : cases) {
        const std::string got = answer(kCmdProbe, payload);
        EXPECT_TRUE(got.starts_with("error: bad payload: " + fault)) << got;
    }
    // The payload is rebuilt before each edit, so one fault at a time is present and the order of
    // decoding does not affect the answer.
    bj::object import = hub_import();
    import["mode"] = "fast";
    EXPECT_TRUE(answer(kCmdImport, import).starts_with("error: bad payload: unknown variant `fast`"));
    import = hub_import();
    // Skipping unknown keys in the echoed record does not extend to values: an unknown kind or
    // ownership is still refused.
    unit_of(import, 0)["kind"] = "blob";
    EXPECT_TRUE(answer(kCmdImport, import).starts_with("error: bad payload: unknown variant `blob`"));
    import = hub_import();
    expected_of(import)["sourceOwnership"] = "borrowed";
    EXPECT_TRUE(answer(kCmdImport, import).starts_with("error: bad payload: unknown variant `borrowed`"));
    import = hub_import();
    // This removes the modes of the expected record itself, not those of a unit.
    expected_of(import).erase("modes");
    EXPECT_EQ(answer(kCmdImport, import), "error: bad payload: missing field `modes`");

    // The array form in declaration order.
    EXPECT_EQ(answer(kCmdCancel, js(R"(["op-1"])")), R"({"operationId":"op-1","stopped":false})");
}

TEST_F(ModelImportCommandsTest, DeleteAndCancelChecks) {
    // Keeps just the three fields a deletion accepts. Passing an import payload whole would fail,
    // because fields such as mode are unknown to this command. The argument is a copy, so the
    // caller's payload is left alone.
    auto delete_of = [](bj::object import) {
        return bj::object{
            {"path", import["path"]}, {"expected", import["expected"]}, {"selectedUnitIds", import["selectedUnitIds"]}};
    };
    // Past the checks the deletion runs; for a probed folder that is gone
    // (here one in the managed cache) it answers from the probe alone.
    const auto gone = [&](bj::object import) {
        // The path and the canonical path must be the same string, or the path comparison would
        // refuse the request before the deletion looks at the folder.
        const std::string folder = (primary / "gone").string();
        import["path"] = folder;
        expected_of(import)["canonicalPath"] = folder;
        expected_of(import)["sourceOwnership"] = "managed";
        return delete_of(std::move(import));
    };
    // The hub payload selects one of two units, so the other should still be there. A vanished
    // folder contradicts that, and the answer is an error.
    EXPECT_EQ(answer(kCmdDelete, gone(hub_import())),
              "error: cleanup source disappeared while unselected units were expected to remain");
    // The raw payload selects its only unit, so nothing was expected to remain. The missing folder
    // then counts as success, with the unit reported as already absent; deleting again is not an
    // error. Doubled braces in the format string print as single ones.
    EXPECT_EQ(answer(kCmdDelete, gone(raw_import())),
              fmt::format(R"({{"deletedUnitIds":[],"alreadyAbsentUnitIds":["{}"]}})", kRawId));

    bj::object p = delete_of(hub_import());
    // A plain absolute path without "..", so only the comparison with the probed path can refuse
    // it. The text names the cleanup probe where an import names the preflight.
    p["path"] = "/data/other";
    EXPECT_EQ(answer(kCmdDelete, p), bad("path must equal the canonical path returned by the cleanup probe"));
    p = delete_of(hub_import());
    // This path also differs from the probed one, so the answer shows that traversal is checked
    // first here as well.
    p["path"] = "/data/../hubs";
    EXPECT_EQ(answer(kCmdDelete, p), bad("path traversal ('..') is not allowed"));
    p = delete_of(hub_import());
    // Only the ownership changes. The same plan that may be deleted when managed is read-only when
    // referenced.
    expected_of(p)["sourceOwnership"] = "referenced";
    EXPECT_EQ(answer(kCmdDelete, p), bad("referenced cache sources are read-only"));
    p = delete_of(hub_import());
    // Deletion applies the same plan check as import, with the same text.
    expected_of(p)["totalBytes"] = 1;
    EXPECT_EQ(answer(kCmdDelete, p), bad("expected Hugging Face repository plan is inconsistent"));
    p = delete_of(hub_import());
    p["selectedUnitIds"] = bj::array{kId1, kId1};
    EXPECT_EQ(answer(kCmdDelete, p), bad("selectedUnitIds must be a non-empty unique subset of the preflight units"));
    // A deletion takes no mode: part of a repository may go.
    p = delete_of(hub_import());
    p["mode"] = "move";
    EXPECT_TRUE(answer(kCmdDelete, p).starts_with("error: bad payload: unknown field `mode`"));

    // No operation with this id was started, and cancelling it is still a normal answer with
    // stopped false, not an error.
    EXPECT_EQ(answer(kCmdCancel, js(R"({"operationId":"op-1"})")), R"({"operationId":"op-1","stopped":false})");
    // A blank id is refused by the same rule as an import's operationId.
    EXPECT_EQ(answer(kCmdCancel, js(R"({"operationId":" "})")), bad("operationId must contain 1 to 128 characters"));
}

TEST_F(ModelImportCommandsTest, CapabilityFollowsTheEngineRuntime) {
    const auto docker = module->capability(*context);
    EXPECT_EQ(docker.name, "model_import");
    EXPECT_TRUE(docker.available);
    EXPECT_EQ(docker.detail, "local model-folder import available");
    EXPECT_EQ(module->commands().size(), 4u);

    // The same module is asked again after this change, so availability has to follow the
    // context's current runtime and not a value stored when the module was made. The view refers
    // to a string literal and so stays valid.
    context->engine_runtime = [] { return std::string_view("process"); };
    auto modules = std::make_shared<const ModuleSet>(std::vector<std::shared_ptr<const CommandModule>>{module});
    // The payload lacks fields that some commands need, such as operationId for cancel, yet each
    // answer is the capability text. The capability is therefore checked before the payload is
    // decoded.
    for (auto command : kCommands) {
        auto routed = test::run(route_command(std::string(command), js(R"({"path":"/"})"), modules, context));
        // An assertion that ends the test, because reading error() from a result that holds a
        // value is undefined.
        ASSERT_FALSE(routed) << command;
        EXPECT_EQ(routed.error().text(),
                  "capability unavailable: model_import — local model import unavailable in process runtime");
    }
}

TEST_F(ModelImportCommandsTest, CommandOutsideTheTableIsACapabilityError) {
    // The module itself must refuse a command it does not own, as a capability error and not a bad
    // payload, so the kind is checked as well as the text.
    auto result = handle("cmd:stage_model", js("{}"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModuleError::Kind::CapabilityUnavailable);
    EXPECT_EQ(result.error().text(), "capability unavailable: model_import owns no command cmd:stage_model");
}

TEST_F(ModelImportCommandsTest, ProbeFailureIsTheFailedTextUnchanged) {
    // An import with a relative path answers "bad payload: path must be absolute". A probe reports
    // the same reason as a Failed error without that prefix, so callers can show the text as it
    // stands.
    auto result = handle(kCmdProbe, js(R"({"path":"relative"})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(result.error().text(), "path must be absolute");
}

}  // namespace
}  // namespace corvane::model_import
