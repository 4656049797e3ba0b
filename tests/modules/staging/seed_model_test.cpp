// Seeding into a mounted origin (a temp dir), the refusals before anything
// is written, and the staging module that routes the command.
#include "modules/staging/seed_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "fixtures/seed_site.h"
#include "json/write.h"
#include "modules/module_set.h"
#include "modules/staging/staging_module.h"
#include "modules/weights/weights_manifest.h"
#include "rt/task.h"

namespace corvane::cache::origin {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using staging::StagingCommandError;
using test::SeedSite;
using test::tree_of;

const std::string kRepo = "org/model";
// The hub folder for kRepo: the prefix models and the parts of the id, joined by double dashes.
// The two constants have to be changed together. kRev is the revision the tests store locally, and
// kOtherRev is one that no test stores, which makes it fit for mismatch cases.
const std::string kFolder = "models--org--model";
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kOtherRev = "fedcba9876543210fedcba9876543210fedcba98";

// Runs one seeding task to its end and returns its outcome, so a test can look at the origin
// directory straight afterwards. The payload is taken as a JSON value, not an object, because some
// refusals send a string or an array.
SeedResult seed(const SeedSite& site, bj::value payload) {
    return test::run(seed_model_to_origin(std::move(payload), site.context));
}

// Builds the object form. Without a revision the key is left out altogether rather than set to
// null, so these requests exercise the absent case.
bj::object payload(std::string repo, std::optional<std::string> revision = std::nullopt) {
    bj::object p{{"hfRepo", repo}};
    if (revision) p["revision"] = *revision;
    return p;
}

// Gives a printable text for either outcome, for use in assertion messages. It tests the result
// first because error() may not be read on success.
std::string failure_text(const SeedResult& r) { return r ? "success: " + json::to_compact(*r) : r.error().text(); }

// The published folder: the lock lies beside it, so it is the source's tree.
std::map<std::string, std::string> published_tree(const fsys::path& folder) { return tree_of(folder); }

// A site whose shared origin is an existing, empty directory. The site is declared before origin
// because members are initialised in that order and origin is built from the site's temp
// directory. The directory has to exist as well: an origin path that is absent is refused as not
// writable.
class MountedSeed : public testing::Test {
protected:
    SeedSite site;
    fsys::path origin = site.dir.path() / "origin";
    void SetUp() override {
        fsys::create_directories(origin);
        site.configure(SeedSite::path_origin(origin));
    }
};

TEST_F(MountedSeed, PublishesTheLocalCopyWithItsLockAndLeavesNothingElse) {
    const auto local = site.local_model(kRepo, kRev);
    // The repository id is padded with blanks and a tab; the reply below carries it trimmed. No
    // revision is sent, so the one in the reply comes from the local copy.
    const auto result = seed(site, payload("  " + kRepo + "\t"));
    ASSERT_TRUE(result) << failure_text(result);
    // Comparing the compact text fixes the member order along with the values.
    EXPECT_EQ(json::to_compact(*result),
              fmt::format(R"({{"seeded":true,"hfRepo":"org/model","revision":"{}","originPath":"{}"}})", kRev,
                          origin.string()));

    const fsys::path published = origin / "hub" / kFolder;
    EXPECT_EQ(published_tree(published), tree_of(local.folder));
    const auto lock = bj::parse(test::read_text(origin / "hub" / (kFolder + ".crvn.lock"))).as_object();
    EXPECT_EQ(lock.at("repo"), bj::value(kRepo));
    EXPECT_EQ(lock.at("revision"), bj::value(kRev));
    EXPECT_EQ(lock.at("node_id"), "node-7");
    EXPECT_EQ(lock.at("source"), "seed");
    // No staging directory, no probe, no lock inside the folder.
    std::vector<std::string> hub_entries;
    for (const auto& e : fsys::directory_iterator(origin / "hub")) hub_entries.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // as a list.
    std::sort(hub_entries.begin(), hub_entries.end());
    EXPECT_EQ(hub_entries, (std::vector<std::string>{kFolder, kFolder + ".crvn.lock"}));
    EXPECT_FALSE(fsys::exists(published / ".crvn.lock"));
    EXPECT_FALSE(fsys::exists(origin / ".crvn-write-probe"));

    // One phase and its end, neither naming an operation.
    const auto messages = site.activity();
    // Exactly two messages: the phase and the closing null. Reading them here also empties the
    // record, which is what lets the check at the end of this test show that the two later seeds
    // announced nothing.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[0].as_object().contains("operationId"));
    EXPECT_EQ(messages[0].at("activity").at("detail"), "publishing to shared cache");
    EXPECT_EQ(messages[0].at("activity").at("name"), bj::value(kRepo));
    EXPECT_EQ(messages[0].at("activity").at("kind"), "model");
    EXPECT_EQ(json::to_compact(messages[1]), R"({"nodeId":"node-7","activity":null})");

    // Published now: nothing to do, unless another revision is asked for.
    const auto again = seed(site, payload(kRepo, kRev));
    ASSERT_TRUE(again) << failure_text(again);
    EXPECT_EQ(json::to_compact(*again),
              R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/model"})");
    // The text is the publish conflict and not the refusal about what this node holds, although
    // the local copy has the wrong revision too. So the origin is consulted before the local copy
    // is compared with the request.
    const auto other = seed(site, payload(kRepo, kOtherRev));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), StagingCommandError::Kind::Failure);
    EXPECT_EQ(other.error().text(), "publish conflict: destination already holds revision " + kRev);
    EXPECT_TRUE(site.activity().empty());
}

TEST_F(MountedSeed, AnOriginHoldingTheRepositoryAnswersNothingToDoWithoutALocalCopy) {
    // The repository is put straight into the origin and no local model is created. If the local
    // copy were looked up first, this would be refused as not held here instead of answering that
    // nothing needs doing.
    test::write_hub_repo(origin, kRepo, kRev, test::small_model_files());
    const auto result = seed(site, payload(kRepo));
    ASSERT_TRUE(result) << failure_text(result);
    EXPECT_EQ(result->at("seeded"), false);
    EXPECT_TRUE(site.activity().empty());
}

TEST_F(MountedSeed, AMatchingManifestReplacesTheRevisionComparison) {
    const auto local = site.local_model(kRepo, kRev);
    // The request names a revision the node doesn't hold, which without a manifest is refused.
    // With the manifest of the local copy attached, the files decide: the seed goes through and
    // the reply gives kRev, the revision on disk. Verifying adds a phase of its own, hence three
    // messages instead of two.
    auto request = payload(kRepo, kOtherRev);
    request["manifest"] = weights::weights_manifest_to_json(local.manifest);
    const auto result = seed(site, request);
    ASSERT_TRUE(result) << failure_text(result);
    EXPECT_EQ(result->at("revision"), bj::value(kRev));
    const auto messages = site.activity();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].at("activity").at("detail"), "verifying weights");
    EXPECT_EQ(messages[1].at("activity").at("detail"), "publishing to shared cache");
    EXPECT_TRUE(messages[2].at("activity").is_null());
}

TEST_F(MountedSeed, RefusalsComeBeforeAnythingIsWrittenToTheOrigin) {
    const auto local = site.local_model(kRepo, kRev);
    // Two broken manifests that fail at different points. This one has a path that climbs out of
    // the folder, and its root hash is left as it was; the refusal names the path.
    auto bad_path = local.manifest;
    bad_path.files[0].path = "../escape";
    auto wrong_size = local.manifest;
    // One byte is added to the first file's size, then the total and the root hash are brought in
    // line, the hash last because it is computed from the changed entries. The manifest stays
    // consistent in itself, so what fails is its comparison with the files on disk.
    wrong_size.files[0].size += 1;
    wrong_size.total_size += 1;
    wrong_size.root_sha256 = weights::weights_root_sha256(wrong_size.files);
    const auto with_manifest = [](const weights::WeightsManifest& m) {
        auto p = payload(kRepo);
        p["manifest"] = weights::weights_manifest_to_json(m);
        return bj::value(p);
    };

    // The kind separates a payload that can't be understood (InvalidRequest) from a request that
    // was understood and then turned down (Failure).
    struct Case {
        std::string name;
        bj::value payload;
        StagingCommandError::Kind kind;
        std::string text;
    };
    // Rows go from decoding faults to refusals that need the local copy. The blank id holds an
    // ideographic space, U+3000, between plain ones, so trimming has to cover more than ASCII. The
    // array form takes repository then revision, and goes through the same revision check as the
    // object form.
    const std::vector<Case> cases = {
        {"not a record", bj::value("org/model"), StagingCommandError::Kind::InvalidRequest,
         R"(invalid type: string "org/model", expected struct SeedModelPayload)"},
        {"hfRepo not text", bj::object{{"hfRepo", 5}}, StagingCommandError::Kind::InvalidRequest,
         "invalid type: integer `5`, expected a string"},
        {"hfRepo missing", bj::object{{"revision", kRev}}, StagingCommandError::Kind::InvalidRequest,
         "missing field `hfRepo`"},
        {"hfRepo blank", payload(" \u3000 "), StagingCommandError::Kind::InvalidRequest, "hfRepo is required"},
        {"manifest undecodable", bj::object{{"hfRepo", kRepo}, {"manifest", bj::object{{"files", 3}}}},
         StagingCommandError::Kind::InvalidRequest, "invalid type: integer `3`, expected a sequence"},
        {"array form, other revision", bj::array{kRepo, kOtherRev}, StagingCommandError::Kind::Failure,
         fmt::format("Refusing to publish \"org/model\": this node holds revision {} but {} was requested.", kRev,
                     kOtherRev)},
        {"not held here", payload("org/absent"), StagingCommandError::Kind::Failure,
         "This node does not hold a complete copy of \"org/absent\"."},
        {"origin-hostile repository id", payload("../org"), StagingCommandError::Kind::Failure,
         "invalid repo id: expected a canonical relative path"},
        {"manifest path not canonical", with_manifest(bad_path), StagingCommandError::Kind::Failure,
         "Refusing to publish \"org/model\": the local copy failed manifest verification (invalid weights manifest "
         "file path: expected a canonical relative path)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = seed(site, c.payload);
        ASSERT_FALSE(result) << failure_text(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().text(), c.text);
    }

    // A copy that differs from the manifest keeps the verification's category.
    const auto mismatch = seed(site, with_manifest(wrong_size));
    ASSERT_FALSE(mismatch);
    // Only the start is compared; the part in brackets is the verification's own wording.
    EXPECT_TRUE(mismatch.error().text().starts_with(
        "Refusing to publish \"org/model\": the local copy failed manifest verification ("))
        << mismatch.error().text();
    // Checked once at the end, so it covers the table and the mismatch together: had any of them
    // begun to publish, the hub directory would be left behind.
    EXPECT_FALSE(fsys::exists(origin / "hub"));
}

TEST(SeedRefusals, NoOriginOrAnUnwritableOne) {
    SeedSite site;
    site.local_model(kRepo, kRev);
    // A null origin means no shared cache is configured. The local model is in place already, so
    // its absence can't be the cause of the refusal.
    site.configure(nullptr);
    auto result = seed(site, payload(kRepo));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "This node has no shared cache origin distinct from its own cache, so \"org/model\" has nowhere to be "
              "published. Configure a shared model cache (Settings → Cache folders) first.");

    const fsys::path missing = site.dir.path() / "not-mounted";
    // Points the same site at a directory that doesn't exist. The origin must not be created on
    // demand: with an unmounted share that would fill the local disk under the mount point, so the
    // path has to be still absent afterwards.
    site.configure(SeedSite::path_origin(missing));
    result = seed(site, payload(kRepo));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              fmt::format("The shared cache origin \"{}\" is not writable by this node.", missing.string()));
    EXPECT_FALSE(fsys::exists(missing));
    EXPECT_TRUE(site.activity().empty());
}

TEST_F(MountedSeed, TwoSeedsStartedTogetherPublishOneTreeIdenticalToTheSource) {
    const auto local = site.local_model(kRepo, kRev);
    // Both tasks are started before either is joined, so they can overlap on the test runtime.
    // Which one publishes is left open, and the checks below hold for either outcome.
    auto first = rt::spawn(test::test_runtime().executor(), seed_model_to_origin(payload(kRepo), site.context));
    auto second = rt::spawn(test::test_runtime().executor(), seed_model_to_origin(payload(kRepo), site.context));
    const auto a = test::run(first.join());
    const auto b = test::run(second.join());
    // Three layers are unwrapped in order: the join result, the seed result inside it, and the
    // JSON value. Each has to be checked before the next is read.
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(*a) << failure_text(*a);
    ASSERT_TRUE(*b) << failure_text(*b);
    // One publishes, the other then finds it in place.
    EXPECT_NE(a->value().at("seeded"), b->value().at("seeded"));
    EXPECT_EQ(published_tree(origin / "hub" / kFolder), tree_of(local.folder));
}

// A remote error is put down to the origin's storage, and a conflict has no category at all. An
// exhausted error wraps its last cause: the text counts the attempts and then quotes the cause,
// and the category is taken from the cause, so three tries ending in a local read error count as a
// disk fault.
TEST(NfsOriginErrorToStageError, KeepsTextAndCategory) {
    using cache::origin::nfs::NfsOriginError;
    const auto remote = nfs_origin_error_to_stage_error(NfsOriginError::remote("nfs origin write: NFS3ERR_IO"));
    EXPECT_EQ(remote.kind(), StagingCommandError::Kind::Failure);
    EXPECT_EQ(remote.text(), "nfs origin write: NFS3ERR_IO");
    EXPECT_EQ(remote.category(), ErrorCategory::StorageOrigin);
    const auto conflict = nfs_origin_error_to_stage_error(NfsOriginError::conflict("nfs origin: publish conflict"));
    EXPECT_EQ(conflict.category(), std::nullopt);
    const auto exhausted =
        nfs_origin_error_to_stage_error(NfsOriginError::exhausted(3, NfsOriginError::local("read local dir: x")));
    EXPECT_EQ(exhausted.text(), "nfs origin: seed failed after 3 attempts: read local dir: x");
    EXPECT_EQ(exhausted.category(), ErrorCategory::StorageDisk);
}

// The module as the session's router reaches it.
TEST(StagingModule, RoutesSeedingAndRefusesTheRest) {
    SeedSite site;
    site.configure(nullptr);
    const auto modules = build_module_set(modules::session_module_factories());
    // Sends one command through the module set and takes one message from the outbound queue,
    // which is its answer. Calls therefore have to run one after another, and a command that
    // queued anything else first would shift the answers that follow.
    auto respond = [&](std::string command, bj::value body) {
        test::run(run_module_command(std::move(command), "r", std::move(body), modules, site.context));
        auto message = test::run(site.outbound->recv());
        EXPECT_TRUE(message.has_value());
        return message ? json::to_compact(message->payload) : std::string();
    };
    // An InvalidRequest is sent with "bad payload: " in front, while the Failure in the next check
    // goes out with its text unchanged.
    EXPECT_EQ(respond("cmd:seed_model_to_origin", payload("   ")),
              R"({"requestId":"r","success":false,"error":"bad payload: hfRepo is required"})");
    EXPECT_EQ(
        respond("cmd:seed_model_to_origin", payload(kRepo)),
        R"({"requestId":"r","success":false,"error":"This node has no shared cache origin distinct from its own cache, so \"org/model\" has nowhere to be published. Configure a shared model cache (Settings → Cache folders) first."})");
    EXPECT_EQ(respond("cmd:stage_resources", bj::object{}),
              R"({"requestId":"r","success":false,"error":"bad payload: missing field `model`"})");
    EXPECT_EQ(respond("cmd:probe_origin", bj::object{}),
              R"({"requestId":"r","success":true,"data":{"configured":false}})");

    const auto module = staging::make_staging_module();
    // The number of commands the module claims; adding or removing one means changing it here.
    EXPECT_EQ(module->commands().size(), 18u);
    const ModuleCapability capability = module->capability(*site.context);
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "cache ready: " + site.cache.string());
    // Differs from a real command by one capital letter, so command names are matched by exact
    // case. The call goes to the module directly, past the routing, to reach its own refusal.
    const auto outside = test::run(module->handle("cmd:Seed_model_to_origin", bj::object{}, site.context));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "capability unavailable: staging owns no command cmd:Seed_model_to_origin");
}

}  // namespace
}  // namespace corvane::cache::origin
