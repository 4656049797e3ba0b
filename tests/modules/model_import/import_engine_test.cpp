// The import engine driven directly: hub repositories brought in by link,
// copy and move, destinations already in place, a source that changed or
// vanished, links planted after the preflight, and imports killed at every
// checkpoint.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "fixtures/subprocess.h"
#include "fixtures/tree_listing.h"
#include "framework/outbound.h"
#include "import_support.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/cache/import_copy.h"
#include "modules/cache/models_event.h"
#include "modules/cache/target_lock.h"
#include "modules/model_import/hub_import.h"
#include "modules/model_import/import_engine.h"
#include "modules/model_import/preflight.h"
#include "modules/staging/stage_resources.h"
#include "modules/staging/staging_module.h"
#include "rt/async_mutex.h"

namespace corvane::model_import {
namespace {

using namespace test_support;
namespace bj = boost::json;

// The repository most tests import. destination(), one_published() and one_failed() spell the name
// out in their own literals, so changing it here alone would leave those expecting org/model.
constexpr std::string_view kRepo = "org/model";

// Uses lstat, so a symbolic link reports its own inode and not that of its target. A missing path
// gives 0, which means two missing paths compare equal; check one against 0 first where that
// matters.
ino_t inode_of(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file that cannot be opened reads as an empty string.
// ADestinationInTheWayFailsOnlyThatRepository leans on this: its first case plants no ownership
// lock, and "" before and "" after shows that none was written.
std::string read_text(const stdfs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drives the engine in the test's own process. A test builds a source tree, freezes its probe with
// payload(), optionally disturbs the tree or the destination, and then compares the whole reply of
// answer() as text. Disturbances made between payload() and answer() happen before the engine
// starts; those made in a checkpoint hook happen while it runs.
class ImportEngineTest : public ImportModuleTest {
protected:
    ImportEngineTest() { context->worker_id = "node-a"; }

    // One hub repository under <root>/src/hub; returns its folder.
    stdfs::path make_source(std::string_view repo = kRepo, std::string_view revision = kRev) {
        return stdfs::canonical(test::write_hub_repo(root / "src", repo, revision, test::small_model_files()).folder);
    }

    // Throws instead of using ASSERT, which cannot be used in a function that returns a value; the
    // exception fails the test. For the same reason a payload has to be built while its folder
    // still exists.
    PreflightResult preflight(const stdfs::path& folder) {
        auto result = import_preflight(folder.string(), std::nullopt, never_cancelled());
        if (!result) throw std::runtime_error("preflight failed: " + result.error());
        return std::move(*result);
    }

    // Probes the folder at the moment of the call and selects every unit found, so the expected
    // part describes the tree as it is now. The folder may be one repository or a hub holding
    // several; paths in failure reasons are relative to whichever was probed.
    ImportModelFolderPayload payload(const stdfs::path& folder, ImportMode mode) {
        ImportModelFolderPayload p;
        p.operation_id = "op-1";
        p.mode = mode;
        auto fresh = preflight(folder);
        p.path = fresh.response.canonical_path;
        for (const auto& unit : fresh.response.units) p.selected_unit_ids.push_back(unit.id);
        // Moved last, because the path and the unit ids above are read from the same response.
        p.expected = std::move(fresh.response);
        return p;
    }

    // Blocks until the engine has finished. It uses whichever operation the fixture holds at that
    // time, so a test that has cancelled one puts a fresh one in place before it runs again.
    std::expected<ImportRunResult, ModelImportError> run(ImportModelFolderPayload p, CheckpointHook hook = {}) {
        return test::run(run_model_import({std::move(p), operation, context, std::move(hook)}));
    }

    // The reply JSON, or "error: <text> [class]".
    std::string answer(ImportModelFolderPayload p, CheckpointHook hook = {}) {
        // Two levels of failure meet here. An error result means the whole run ended and becomes
        // "error: ..."; a repository that failed by itself still comes back as a result, with
        // status "failed" or "partial" in the JSON.
        auto result = run(std::move(p), std::move(hook));
        if (!result) {
            // The class is optional: a hub that cannot be created ends in " [10]", while a
            // cancelled import has no bracket at all.
            const auto cls = result.error().failure_class();
            return "error: " + result.error().text() + (cls ? fmt::format(" [{}]", *cls) : "");
        }
        return json::to_compact(import_run_result_to_json(*result));
    }

    // Spells out the complete reply, key order included, so any change to the result's JSON shows
    // up in every test using it. The outcome appears in two forms: "already_present" in the
    // published entry, "already present" in the summary.
    std::string one_published(std::uint64_t size, std::string_view outcome = "published") {
        return fmt::format(
            R"({{"operationId":"op-1","status":"completed","published":[{{"hfRepo":"org/model","revision":"{}","sizeBytes":{},"outcome":"{}"}}],"failed":[],"summary":"org/model@{} — {}"}})",
            kRev, size, outcome, kRev, outcome == "published" ? "published" : "already present");
    }

    // The reason is pasted in without JSON escaping, so this fits only reasons that hold no
    // quotes, backslashes or control characters.
    std::string one_failed(std::string_view reason) {
        return fmt::format(
            R"({{"operationId":"op-1","status":"failed","published":[],"failed":[{{"hfRepo":"org/model","reason":"{}"}}],"summary":"org/model — failed: {}"}})",
            reason, reason);
    }

    stdfs::path destination() const { return primary / "hub" / "models--org--model"; }

    // Describes the first repository of the probe, which suits payloads with a single repository;
    // at() throws if the probe found none. The size is the probe's figure for the repository, not
    // kSnapshotBytes.
    ExpectedDestination expected_destination(const ImportModelFolderPayload& p) const {
        const auto& r = p.expected.repositories.at(0);
        return {r.hf_repo, r.revision, r.size_bytes, false};
    }

    // Gives "unreadable" when the lock is missing or is not JSON. A lock that parses but has no
    // "source" key makes at() throw, which also fails the test.
    std::string lock_source() const {
        auto parsed = json::parse(read_text(cache::ownership_lock_path(destination())));
        return parsed ? std::string(parsed->as_object().at("source").as_string()) : "unreadable";
    }

    // Shared ownership lets a canceller thread hold the operation alongside the engine. The id
    // matches the one payload() writes; tests that later swap in an operation without an id still
    // expect op-1 in the reply, as the payload carries it.
    std::shared_ptr<ImportOperation> operation = [] {
        auto op = std::make_shared<ImportOperation>();
        op->operation_id = "op-1";
        return op;
    }();
};

// The bytes of the files in one snapshot: 22 for config.json, and 3145735 for the others, 3145757
// in total. Tests that resume a copy subtract the 22 when config.json is already staged.
constexpr std::uint64_t kSnapshotBytes = 22 + 3 * 1024 * 1024 + 7;

// Runs each mode on a fresh source and an empty hub, then sends the same payload a second time.
// Inodes tell the modes apart: a link shares the blob's inode, a copy gets a new one, and a move
// keeps the inode of the repository folder itself.
TEST_F(ImportEngineTest, EachModePublishesTheRepositoryAndLeavesTheSourceAsItsModeSays) {
    struct Case {
        ImportMode mode;
        std::string lock_source;
    };
    for (const Case& c : {Case{ImportMode::Link, "selected-folder-import"},
                          Case{ImportMode::Copy, "selected-folder-import"}, Case{ImportMode::Move, "import"}}) {
        SCOPED_TRACE(std::string(mode_wire_text(c.mode)));
        stdfs::remove_all(root / "src");
        // Without this the second mode would find the first one's content in place and answer
        // already_present.
        stdfs::remove_all(primary / "hub");
        const auto source = make_source();
        const auto before = test::tree_listing(source);
        const auto source_inode = inode_of(source);
        // Resolved to the real blob, because the snapshot entry may be a link with an inode of its
        // own. Only the blob's inode can show whether the published file is a hard link to it.
        const auto weight = stdfs::canonical(source / "snapshots" / kRev / "weights/model.safetensors");
        const auto p = payload(source, c.mode);
        // A move brings the whole repository folder and reports the size the probe gave for it;
        // link and copy report only the bytes of the snapshot's files.
        const auto size = c.mode == ImportMode::Move ? p.expected.repositories[0].size_bytes : kSnapshotBytes;
        EXPECT_EQ(answer(p), one_published(size));
        EXPECT_EQ(lock_source(), c.lock_source);
        const auto published = destination() / "snapshots" / kRev / "weights/model.safetensors";
        auto state = verify_imported_destination(destination(), expected_destination(p));
        if (c.mode == ImportMode::Move) {
            EXPECT_EQ(state.kind, DestinationState::Kind::Verified) << state.failure;
            EXPECT_FALSE(stdfs::exists(source));
            // The same folder inode at the new place shows a rename, not a copy followed by a
            // delete.
            EXPECT_EQ(inode_of(destination()), source_inode);
            EXPECT_EQ(test::tree_listing(destination()), before);
        } else {
            EXPECT_EQ(test::tree_listing(source), before);
            if (c.mode == ImportMode::Link)
                EXPECT_EQ(inode_of(published), inode_of(weight));
            else
                EXPECT_NE(inode_of(published), inode_of(weight));
            // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 3
            // MiB each.
            EXPECT_TRUE(read_text(published) == read_text(weight));
        }
        // No staging is left beside the repository.
        for (const auto& entry : stdfs::directory_iterator(primary / "hub"))
            EXPECT_EQ(entry.path().filename().string().find(".crvn-import-"), std::string::npos) << entry.path();
        // Again: the content is found in place. A repeated move finds its
        // source gone and verifies the destination instead.
        EXPECT_EQ(answer(p), one_published(size, "already_present"));
    }
}

// Covers six combinations, hub repository and raw folder in each of the three modes, with
// primary/hub being a symbolic link. The results are looked for under the real folder, and the
// link has to survive.
TEST_F(ImportEngineTest, AHubThatIsALinkToAFolderElsewhereServesEveryModeOfEitherKind) {
    const auto real_hub = root / "store" / "hub-cache";
    for (const bool raw : {false, true}) {
        for (ImportMode mode : {ImportMode::Link, ImportMode::Copy, ImportMode::Move}) {
            SCOPED_TRACE(fmt::format("{} {}", raw ? "raw" : "hub", mode_wire_text(mode)));
            stdfs::remove_all(root / "src");
            stdfs::remove_all(root / "raw");
            stdfs::remove_all(root / "store");
            // remove_all on a symbolic link deletes the link and not its target, which is why the
            // store folder is cleared separately above.
            stdfs::remove_all(primary / "hub");
            stdfs::create_directories(real_hub);
            stdfs::create_directory_symlink(real_hub, primary / "hub");
            std::string folder_name = "models--org--model";
            ImportModelFolderPayload p;
            if (raw) {
                test::write_text(root / "raw" / "m" / "config.json", "{}");
                test::write_text(root / "raw" / "m" / "weights" / "model.safetensors", "weights");
                p = payload(stdfs::canonical(root / "raw" / "m"), mode);
                // A raw folder has no repository name of its own, so the slug supplies it:
                // "linked" is published as models--crvn--linked.
                p.slug = "linked";
                folder_name = "models--crvn--linked";
            } else {
                p = payload(make_source(), mode);
            }
            const auto result = answer(p);
            // Only the status is compared, since one_published() is written for org/model and does
            // not fit the raw cases.
            EXPECT_NE(result.find(R"("status":"completed")"), std::string::npos) << result;
            EXPECT_TRUE(cache::hf_repo_has_snapshot(real_hub / folder_name));
            EXPECT_TRUE(cache::has_ownership_lock(real_hub / folder_name));
            // The source must still exist after link and copy and be gone after a move, so its
            // presence has to equal "mode is not Move".
            EXPECT_EQ(stdfs::exists(raw ? root / "raw" / "m" : root / "src" / "hub" / folder_name),
                      mode != ImportMode::Move);
            for (const auto& entry : stdfs::directory_iterator(real_hub))
                EXPECT_EQ(entry.path().filename().string().find(".crvn-import-"), std::string::npos) << entry.path();
            EXPECT_TRUE(stdfs::is_symlink(primary / "hub"));
        }
    }
}

// A copy first puts the content in place, then one move payload is used twice. The first attempt
// has its source swapped during the run and must fail without deleting anything; the second, with
// the real folder back, finds the content present and removes the source.
TEST_F(ImportEngineTest, AMoveFindsIdenticalContentPublishedAndRemovesTheSource) {
    const auto source = make_source();
    const auto p = payload(source, ImportMode::Copy);
    ASSERT_EQ(answer(p), one_published(kSnapshotBytes));
    const auto move = payload(source, ImportMode::Move);

    // The repository folder swapped for a link to a look-alike after the
    // check: neither the link's target nor the real folder is removed, and
    // the reason names the folder relative to the probed path, as the other
    // changed-source reasons do.
    const auto look_alike = test::write_hub_repo(root / "look-alike", kRepo, kRev, test::small_model_files()).folder;
    const auto look_alike_before = test::tree_listing(look_alike);
    const auto source_before = test::tree_listing(source);
    EXPECT_EQ(answer(move,
                     [&](std::string_view name) {
                         // The hook is called at every checkpoint, so it must return for all but
                         // the one it waits for; a second rename here would throw.
                         if (name != "preflight") return;
                         stdfs::rename(source, root / "real-repo");
                         stdfs::create_directory_symlink(look_alike, source);
                     }),
              one_failed("import source . changed since the preflight; probe the folder again"));
    EXPECT_EQ(test::tree_listing(look_alike), look_alike_before);
    EXPECT_EQ(test::tree_listing(root / "real-repo"), source_before);
    // Removes only the planted link, as stdfs::remove does not follow it. Renaming the real folder
    // back makes the payload taken earlier valid again.
    stdfs::remove(source);
    stdfs::rename(root / "real-repo", source);

    EXPECT_EQ(answer(move), one_published(move.expected.repositories[0].size_bytes, "already_present"));
    EXPECT_FALSE(stdfs::exists(source));
}

// All payloads are taken while the source exists, since probing a missing folder throws. The same
// missing source has different outcomes: a move goes on to look at the destination and fails for
// that repository, while copy and link end the whole run.
TEST_F(ImportEngineTest, AbsentSourcesAndHubsThatCannotBeMadeEndTheImport) {
    const auto source = make_source();
    auto move = payload(source, ImportMode::Move);
    auto copy = payload(source, ImportMode::Copy);
    // With no unit selected, the probed repository counts as one that must stay behind, so its
    // absence cannot be explained by an earlier move.
    auto unselected = move;
    unselected.selected_unit_ids.clear();
    stdfs::remove_all(source);
    EXPECT_EQ(answer(move), one_failed("destination is absent after the source was consumed"));
    EXPECT_EQ(answer(unselected), "error: move source is absent while an unselected repository must remain present");
    EXPECT_EQ(answer(copy), "error: model import source no longer exists");
    auto link = copy;
    link.mode = ImportMode::Link;
    EXPECT_EQ(answer(link), "error: model import source no longer exists");

    stdfs::remove_all(primary / "hub");
    // A plain file where the hub folder belongs gives ENOTDIR. The source is still missing at this
    // point, yet the hub error is the one expected, so the engine must prepare the hub before it
    // looks at the source.
    std::ofstream(primary / "hub") << "x";
    EXPECT_EQ(answer(copy), "error: cannot create primary model hub: " + IoError::from_errno(ENOTDIR).text() + " [10]");
}

TEST_F(ImportEngineTest, AProbeTakenBeforeTheFolderChangedWritesNothing) {
    const auto source = make_source();
    const auto p = payload(source, ImportMode::Copy);
    // Added before the engine starts, so the engine's own comparison with the payload's probe
    // catches it. That ends the whole run, unlike changes made after the "preflight" checkpoint,
    // which fail a single repository.
    std::ofstream(source / "snapshots" / kRev / "extra.txt") << "new";
    EXPECT_EQ(answer(p), "error: model import source changed since the preflight; probe the folder again");
    // An empty hub also rules out leftover staging folders and ownership locks, not just a
    // published repository.
    EXPECT_TRUE(stdfs::is_empty(primary / "hub"));
}

// Each case plants one obstacle at the destination and expects its reason. All but the first also
// write a lock holding "{}", which is enough to get past the ownership check and reach the
// comparison of revision, size or file type.
TEST_F(ImportEngineTest, ADestinationInTheWayFailsOnlyThatRepository) {
    const auto source = make_source();
    const auto p = payload(source, ImportMode::Copy);
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string reason;
    };
    const auto snapshot = destination() / "snapshots" / kRev;
    const std::vector<Case> cases = {
        {"not owned", [&] { stdfs::create_directories(destination()); },
         "refusing to write into a model cache not owned by Corvane"},
        {"other revision",
         [&] {
             test::write_hub_repo(primary, kRepo, kRev2, {{"a.txt", "a", {}}});
             std::ofstream(cache::ownership_lock_path(destination())) << "{}";
         },
         fmt::format("org/model holds revision {}, expected {}", kRev2, kRev)},
        {"other size",
         [&] {
             stdfs::create_directories(snapshot);
             std::ofstream(cache::ownership_lock_path(destination())) << "{}";
             // "short" is 5 bytes against the 22 of the real config.json. That file comes first in
             // path order, so the reason names it and not the missing files after it.
             std::ofstream(snapshot / "config.json") << "short";
         },
         fmt::format("org/model has 5 bytes at config.json, expected 22")},
        {"not regular",
         [&] {
             stdfs::create_directories(snapshot / "config.json");
             std::ofstream(cache::ownership_lock_path(destination())) << "{}";
         },
         "org/model has a non-regular destination entry at config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(primary / "hub");
        stdfs::create_directories(primary / "hub");
        c.plant();
        // Read after planting and compared again after the run: a refused import must not take
        // over or rewrite the lock it found. In the "not owned" case both readings are empty.
        const auto lock_before = read_text(cache::ownership_lock_path(destination()));
        EXPECT_EQ(answer(p), one_failed(c.reason));
        EXPECT_EQ(read_text(cache::ownership_lock_path(destination())), lock_before);
    }
}

TEST_F(ImportEngineTest, TwoRepositoriesOneFailingArePartial) {
    make_source("org/alpha");
    make_source("org/model");
    // An existing folder without an ownership lock blocks org/model only. The payload below probes
    // the hub above both repositories, so org/alpha is published first and the status becomes
    // "partial".
    stdfs::create_directories(destination());
    auto p = payload(root / "src" / "hub", ImportMode::Copy);
    EXPECT_EQ(
        answer(p),
        fmt::format(
            R"({{"operationId":"op-1","status":"partial","published":[{{"hfRepo":"org/alpha","revision":"{}","sizeBytes":{},"outcome":"published"}}],"failed":[{{"hfRepo":"org/model","reason":"refusing to write into a model cache not owned by Corvane"}}],"summary":"org/alpha@{} — published; org/model — failed: refusing to write into a model cache not owned by Corvane"}})",
            kRev, kSnapshotBytes, kRev));
}

// Every plant happens at the "preflight" checkpoint, after the engine has accepted the tree, so it
// must be noticed when the files are opened or moved. Each case expects a changed-source reason,
// an untouched outside tree and no destination.
TEST_F(ImportEngineTest, LinksPlantedAfterThePreflightAreNeverFollowed) {
    const auto outside = root / "outside";
    struct Case {
        std::string name;
        ImportMode mode;
        // Plants at the checkpoint after the preflight; returns what the
        // reason names.
        std::function<std::string(const stdfs::path& source)> plant;
    };
    const std::vector<Case> cases = {
        {"blob to an outside file", ImportMode::Copy,
         [&](const stdfs::path& source) {
             // Resolves the snapshot entry to its blob, so the blob is replaced and the snapshot's
             // own link stays as the probe saw it.
             const auto blob = stdfs::canonical(source / "snapshots" / kRev / "config.json");
             stdfs::remove(blob);
             stdfs::create_symlink(outside / "secret.txt", blob);
             return std::string("config.json");
         }},
        {"blob to an outside file, link", ImportMode::Link,
         [&](const stdfs::path& source) {
             const auto blob = stdfs::canonical(source / "snapshots" / kRev / "config.json");
             stdfs::remove(blob);
             stdfs::create_symlink(outside / "secret.txt", blob);
             return std::string("config.json");
         }},
        {"snapshot subfolder to an outside folder", ImportMode::Copy,
         [&](const stdfs::path& source) {
             // The preflight saw a plain file in the subfolder.
             const auto sub = source / "snapshots" / kRev / "weights";
             // The outside folder holds its own model.safetensors, so following this link would
             // find a file of the expected name; a missing file cannot be what stops the import.
             stdfs::rename(sub, root / "moved-aside");
             stdfs::create_symlink(outside, sub);
             return std::string("weights/model.safetensors");
         }},
        {"a pipe in place of a blob", ImportMode::Copy,
         [&](const stdfs::path& source) {
             // Opening a pipe for reading normally blocks until a writer appears. An engine that
             // opened this one without guarding against that would hang here instead of failing.
             const auto blob = stdfs::canonical(source / "snapshots" / kRev / "config.json");
             stdfs::remove(blob);
             ::mkfifo(blob.c_str(), 0600);
             return std::string("config.json");
         }},
        {"hub folder to a look-alike", ImportMode::Link,
         [&](const stdfs::path& source) {
             // The look-alike hub is built from the same files and revision, so neither names,
             // sizes nor contents give it away. Only the identity of the folders differs.
             stdfs::rename(source.parent_path(), root / "real-hub");
             stdfs::create_symlink(outside / "hub", source.parent_path());
             return std::string("config.json");
         }},
        {"repository folder swapped for a look-alike", ImportMode::Move,
         [&](const stdfs::path& source) {
             stdfs::rename(source, root / "real-repo");
             // Keeps symbolic links as links, giving a copy with the same layout and contents but
             // new inodes. The move must refuse it on identity alone.
             stdfs::copy(outside / "hub" / "models--org--model", source,
                         stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
             return std::string("models--org--model");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root / "src");
        stdfs::remove_all(root / "real-hub");
        stdfs::remove_all(root / "real-repo");
        stdfs::remove_all(root / "moved-aside");
        stdfs::remove_all(outside);
        stdfs::remove_all(primary / "hub");
        test::write_hub_repo(outside, kRepo, kRev, test::small_model_files());
        std::ofstream(outside / "secret.txt") << "do not import";
        std::ofstream(outside / "model.safetensors") << "do not import";
        const auto source = make_source();
        // Prepares the source for the subfolder case before the probe: the snapshot's link is
        // replaced by the blob itself, so the probe records a plain file and the later swap of the
        // folder is the only change.
        if (c.name.starts_with("snapshot subfolder")) {
            const auto file = source / "snapshots" / kRev / "weights" / "model.safetensors";
            const auto blob = stdfs::canonical(file);
            stdfs::remove(file);
            stdfs::rename(blob, file);
        }
        // The move case probes the hub, so its reason names the folder "models--org--model". Had
        // the repository been probed, the same reason would name it as ".".
        auto p = payload(c.mode == ImportMode::Move ? root / "src" / "hub" : source, c.mode);
        const auto outside_before = test::tree_listing(outside);
        std::string named;
        const auto reply = answer(p, [&](std::string_view name) {
            // The name is filled in only if the checkpoint is reached; otherwise it stays empty
            // and the reply comparison below fails.
            if (name == "preflight") named = c.plant(source);
        });
        EXPECT_EQ(reply, one_failed(fmt::format("import source {} changed since the preflight; probe the folder again",
                                                named)));
        EXPECT_EQ(test::tree_listing(outside), outside_before);
        EXPECT_FALSE(stdfs::exists(destination()));
    }
}

// Each case blocks the move at a different step. The source must keep its inode as well as its
// contents, which rules out an engine that copies the folder back, and the hub may hold only the
// planted entry.
TEST_F(ImportEngineTest, FailedMovesLeaveTheSourceWithItsInode) {
    struct Case {
        std::string name;
        std::string checkpoint;
        std::function<void()> plant;
        std::string reason;
        std::string planted;
    };
    const std::vector<Case> cases = {
        {"directory at the lock path", "preflight",
         [&] { stdfs::create_directories(cache::ownership_lock_path(destination())); },
         fmt::format("write import ownership marker: rename {0}.tmp to {0}: {1}",
                     cache::ownership_lock_path(destination()).string(), IoError::from_errno(EISDIR).text()),
         "models--org--model.crvn.lock"},
        {"folder made at the destination", "before-move-rename", [&] { stdfs::create_directories(destination()); },
         "move repository: " + IoError::from_errno(EEXIST).text(), "models--org--model"},
    };
    // The first case puts a directory where the lock file goes, so renaming the temporary file
    // onto it fails with EISDIR. The second makes an empty folder just before the rename; a plain
    // rename would replace an empty folder, so EEXIST requires one that refuses existing targets.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root / "src");
        stdfs::remove_all(primary / "hub");
        const auto source = make_source();
        const auto before = test::tree_listing(source);
        const auto inode = inode_of(source);
        auto p = payload(source, ImportMode::Move);
        EXPECT_EQ(answer(p,
                         [&](std::string_view name) {
                             if (name == c.checkpoint) c.plant();
                         }),
                  one_failed(c.reason));
        EXPECT_EQ(inode_of(source), inode);
        EXPECT_EQ(test::tree_listing(source), before);
        EXPECT_FALSE(stdfs::exists(destination() / "snapshots"));
        // Nothing but what the case planted: no ownership lock claims a
        // folder that someone else made.
        std::vector<std::string> hub;
        for (const auto& entry : stdfs::directory_iterator(primary / "hub"))
            hub.push_back(entry.path().filename().string());
        // An exact match of the hub's contents: in the first case the .tmp file must be gone too,
        // and in the second the ownership lock written before the rename must have been withdrawn.
        EXPECT_EQ(hub, std::vector<std::string>{c.planted});
    }
}

// The change comes after the files were hashed and just before the folder is renamed. Afterwards
// the source must be at its old path with its old inode, still holding the altered link.
TEST_F(ImportEngineTest, ALinkPointedElsewhereBeforeTheMoveRenameIsRefusedAndPutBack) {
    const auto source = make_source();
    const auto inode = inode_of(source);
    const auto link = source / "snapshots" / kRev / "config.json";
    auto p = payload(source, ImportMode::Move);
    const auto reply = answer(p, [&](std::string_view name) {
        // The replacement text is 22 bytes long, exactly like config.json, so a check that
        // compares only sizes would let it through.
        if (name != "before-move-rename") return;
        // To a blob of the same size as the one it named, so sizes show nothing.
        std::ofstream(source / "blobs" / "other") << "{\"model_type\":\"gpt2x\"}";
        stdfs::remove(link);
        stdfs::create_symlink("../../blobs/other", link);
    });
    EXPECT_EQ(reply, one_failed("config.json: changed since it was hashed; probe the folder again"));
    EXPECT_EQ(inode_of(source), inode);
    // The planted target is still there: a refused move returns the folder as it found it and does
    // not repair the link.
    EXPECT_EQ(stdfs::read_symlink(link), "../../blobs/other");
    // Nothing published, and no ownership lock left to claim the name.
    EXPECT_TRUE(stdfs::is_empty(primary / "hub"));
}

// The first run is cancelled after two files have been staged; the second must reuse them. Inodes
// show that config.json was not written again, and the disk reservation shows that only the
// remaining bytes were asked for.
TEST_F(ImportEngineTest, ACancelledCopyResumesWithOnlyTheRest) {
    const auto source = make_source();
    const auto p = payload(source, ImportMode::Copy);
    int staged = 0;
    const auto reply = answer(p, [&](std::string_view name) {
        // The name is tested first, so the counter rises only at "file-staged". At 2, config.json
        // and empty.txt are staged and the weight is not.
        if (name == "file-staged" && ++staged == 2) operation->request_cancel();
    });
    EXPECT_EQ(reply, "error: Model folder import cancelled by the operator");
    // Files go in relative-path order: config.json, empty.txt, then the weight.
    const auto staging = *import_staging_path(destination(), kRev);
    const auto first = inode_of(staging / "config.json");
    // Guards against a missing file, whose inode reads as 0, before the value is used for
    // comparison.
    ASSERT_NE(first, 0u);
    ASSERT_FALSE(stdfs::exists(staging / "weights/model.safetensors"));

    // The old operation carries the cancel request and would stop the second run as well.
    operation = std::make_shared<ImportOperation>();
    std::optional<std::uint64_t> reserved;
    // Reservations are looked up by device. The staging folder exists at this point, left by the
    // cancelled run, so its file system can be asked now.
    const auto device = cache::disk_reservation_filesystem_of(staging)->device;
    EXPECT_EQ(answer(p,
                     [&](std::string_view name) {
                         if (name == "file-staged" && !reserved) reserved = cache::disk_reservation_reserved_on(device);
                     }),
              one_published(kSnapshotBytes));
    // 3145757 - 22 = 3145735 bytes: config.json is already in staging and needs no room, and
    // empty.txt adds nothing.
    EXPECT_EQ(reserved, kSnapshotBytes - 22);
    // The inode seen in staging is the one published, so the resumed run kept the file and moved
    // it into place.
    EXPECT_EQ(inode_of(destination() / "snapshots" / kRev / "config.json"), first);
}

// Checks two ways of removing a model, the delete command and the purge function. Both must clear
// a cancelled import's staging folder and its identity file, and both must leave the marked
// staging of another revision alone.
TEST_F(ImportEngineTest, DeletingOrPurgingTheModelRemovesWhatCancelledImportsStaged) {
    const auto source = make_source();
    const auto p = payload(source, ImportMode::Copy);
    const auto staging = *import_staging_path(destination(), kRev);
    const auto identity = *cache::staging_identity_path(staging);
    // A staging holding a moved folder waits for the recovery pass.
    const auto marked = *import_staging_path(destination(), kRev2);
    test::write_text(marked / "snapshots" / std::string(kRev2) / "w.bin", "moved");
    // The suffix is added to the path's text, not joined as a child, so the mark lies beside the
    // staging folder and not inside it.
    test::write_text(marked.string() + std::string(cache::kMovedFolderMarkSuffix), "{}");
    // Called once for each way of removing, as the first removal deletes what it left. An ASSERT
    // failing in here returns only from the lambda, and the test goes on after the call.
    const auto cancelled_copy = [&] {
        operation = std::make_shared<ImportOperation>();
        int staged = 0;
        EXPECT_EQ(answer(p,
                         [&](std::string_view name) {
                             if (name == "file-staged" && ++staged == 2) operation->request_cancel();
                         }),
                  "error: Model folder import cancelled by the operator");
        ASSERT_TRUE(stdfs::exists(staging / "config.json"));
        ASSERT_TRUE(stdfs::exists(identity));
    };

    cancelled_copy();
    context->engine_runtime = [] { return std::string_view("process"); };
    auto deleted = test::run(staging::make_staging_module()->handle(
        "cmd:delete_cached_model", bj::object{{"repoId", std::string(kRepo)}}, context));
    ASSERT_TRUE(deleted) << deleted.error().text();
    // The reply names the repository's usual folder although nothing was ever published there;
    // only staging existed.
    EXPECT_EQ(deleted->at("path"), bj::value(destination().string()));
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(identity));
    EXPECT_TRUE(stdfs::exists(marked / "snapshots" / std::string(kRev2) / "w.bin"));

    cancelled_copy();
    auto purged = staging::purge_cached_repository(primary, kRepo);
    ASSERT_TRUE(purged) << purged.error();
    EXPECT_TRUE(purged->staging_removed);
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(identity));
    EXPECT_TRUE(stdfs::exists(marked / "snapshots" / std::string(kRev2) / "w.bin"));
}

// The test holds the repository's lock for the whole run, so the engine can finish only by giving
// up its wait.
TEST_F(ImportEngineTest, ACancelWhileWaitingForTheRepositoryLockEndsTheImport) {
    const auto source = make_source();
    const auto p = payload(source, ImportMode::Copy);
    auto lock = cache::model_target_lock_acquire({std::string(kRepo), false});
    ASSERT_TRUE(lock);
    // Taken before the engine starts and kept to the end of the test; the check on the guard after
    // the run shows that the engine did not obtain the lock in the meantime.
    auto guard = test::run((*lock)->lock());
    // The cancel comes only once the engine is queued for the lock, so the
    // wait itself must notice it; the checks before the lock have passed.
    std::atomic<bool> ended{false};
    std::thread canceller;
    const auto reply = answer(p, [&](std::string_view name) {
        if (name != "preflight") return;
        // The mutex and the operation are captured by value, which keeps both alive for the
        // thread. The thread starts at "preflight" and spins until someone is queued, or until the
        // run has ended without queueing.
        canceller = std::thread([&, mutex = *lock, op = operation] {
            while (mutex->waiters() == 0 && !ended.load()) std::this_thread::yield();
            op->request_cancel();
        });
    });
    // Has to come before the join. If the engine returned without ever waiting, the thread would
    // otherwise spin forever and the join would hang.
    ended.store(true);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(reply, "error: Model folder import cancelled by the operator");
    EXPECT_FALSE(stdfs::exists(destination()));
    EXPECT_TRUE(guard.owns_lock());
    // The cancelled wait must also take itself out of the queue, or later users of the lock would
    // find a waiter that no longer exists.
    EXPECT_EQ((*lock)->waiters(), 0u);
}

// Compares the events sent when a run ends in an error after one publish with those sent when
// nothing was written. Both runs return the same error text, so only the queued events can tell
// them apart.
TEST_F(ImportEngineTest, AnImportEndedByAnErrorAfterAPublishStillReportsTheInventory) {
    auto [sender, receiver] = make_outbound_queue(4096);
    context->outbound = sender;
    // The "imported" models events queued so far, and the repositories they add.
    const auto imported_events = [&receiver] {
        std::vector<std::string> added;
        // Empties the queue, dropping messages of other types, so each call reports only what was
        // sent since the previous one.
        while (receiver.size() > 0) {
            auto message = test::run(receiver.recv());
            if (!message) break;
            if (message->type != "worker:models_event") continue;
            const auto& payload = message->payload.as_object();
            if (payload.at("reason").as_string() != "imported") continue;
            std::string repos;
            if (const auto* added_records = payload.if_contains("added"))
                for (const auto& record : added_records->as_array())
                    repos += std::string(record.at("hfRepo").as_string()) + ";";
            // One string for each event, listing its repositories: one event adding both gives
            // "org/alpha;org/model;", while two events give two separate strings.
            added.push_back(repos);
        }
        return added;
    };
    struct Case {
        std::string name;
        // The checkpoint whose first call cancels the import.
        std::string cancel_at;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        // The first repository is published; the check before the second
        // ends the engine with an error, and the inventory has changed.
        {"cancelled after the first publish", "ownership-marker-rewritten", {"org/alpha;"}},
        // Nothing was placed: an error alone sends no event.
        {"cancelled before anything was written", "preflight", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root / "src");
        stdfs::remove_all(primary / "hub");
        make_source("org/alpha");
        make_source("org/model");
        const auto p = payload(root / "src" / "hub", ImportMode::Copy);
        // A new operation for each case, since the previous one has been cancelled.
        operation = std::make_shared<ImportOperation>();
        // The inventory as it is before the import.
        test::run(cache::models_event_publish("test", context));
        (void)imported_events();
        // A checkpoint can be reached once for each repository; the flag limits the cancel to the
        // first time.
        bool cancelled = false;
        EXPECT_EQ(answer(p,
                         [&](std::string_view name) {
                             if (name == c.cancel_at && !cancelled) {
                                 cancelled = true;
                                 operation->request_cancel();
                             }
                         }),
                  "error: Model folder import cancelled by the operator");
        EXPECT_EQ(imported_events(), c.events);
        // Holds in both cases: org/alpha goes first, so a cancel after its publish still comes
        // before org/model is placed.
        EXPECT_FALSE(stdfs::exists(destination()));
    }
}

// The staging folder sits next to the destination, so it can be renamed into place within one
// directory. Its name is the repository folder's with a leading dot and ".crvn-import-" plus the
// revision added.
TEST(ImportStagingPath, NamesASiblingOrRefusesTheName) {
    EXPECT_EQ(*import_staging_path("/c/hub/models--a--b", kRev),
              stdfs::path("/c/hub/.models--a--b.crvn-import-" + std::string(kRev)));
    // A name with no parent folder, one with an invalid UTF-8 byte and one with no file name at
    // all are refused with the same text, even though only the second is badly encoded.
    for (const char* bad : {"models--a--b", "/c/hub/models--\xff", "/"})
        EXPECT_EQ(import_staging_path(bad, kRev).error(), "model target name is not valid UTF-8") << bad;
}

// Puts one link to a folder and one to a file inside the source. Removal has to delete the links
// themselves; following either would reach the outside folder, whose file is read back at the end.
TEST(RemoveSourceAfterIdempotentMove, UnlinksLinksAndKeepsTheirTargets) {
    test::TempDir dir;
    const auto root = stdfs::canonical(dir.path());
    stdfs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "keep.txt") << "keep";
    stdfs::create_directories(root / "source" / "sub");
    std::ofstream(root / "source" / "sub" / "file") << "x";
    stdfs::create_directory_symlink(root / "outside", root / "source" / "sub" / "to-outside");
    stdfs::create_symlink(root / "outside" / "keep.txt", root / "source" / "file-link");
    ImportOperation operation;
    ASSERT_TRUE(remove_source_after_idempotent_move((root / "source").string(), std::nullopt, operation));
    // symlink_status does not follow links, so a dangling link left at the source's path would
    // count as still existing.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "source")));
    EXPECT_EQ(read_text(root / "outside" / "keep.txt"), "keep");
    // Already gone is success; a cancel comes first.
    EXPECT_TRUE(remove_source_after_idempotent_move((root / "source").string(), std::nullopt, operation));
    // The path handed over next does exist, so its file still being there shows that the cancel is
    // checked before any deletion starts.
    operation.request_cancel();
    EXPECT_EQ(remove_source_after_idempotent_move((root / "outside").string(), std::nullopt, operation).error().text(),
              kImportCancelled);
    EXPECT_TRUE(stdfs::exists(root / "outside" / "keep.txt"));
}

// --- the import in a process of its own ----------------------------------

class ImportDriverTest : public ImportEngineTest {
protected:
    // The driver reads its paths from the environment, so the cache and the manifest are pointed
    // at this fixture's folders. The same options serve clean runs and killed ones.
    test::ProcessOptions options() const {
        test::ProcessOptions o;
        o.env["CRVN_CACHE_HOST_PATH"] = primary.string();
        o.env["CRVN_MANIFEST_PATH"] = manifest_path.string();
        o.env["HF_HOME"] = std::nullopt;
        o.env["CRVN_MODELS_SHARED_PATH"] = std::nullopt;
        o.timeout = std::chrono::milliseconds(60000);
        return o;
    }

    // Writes by hand the JSON that the driver decodes, without a slug, so it serves hub
    // repositories but not raw folders. The file name is fixed, and each call replaces the
    // previous payload.
    stdfs::path write_payload(const ImportModelFolderPayload& p) {
        bj::object out;
        out["operationId"] = p.operation_id;
        out["path"] = p.path;
        out["mode"] = mode_wire_text(p.mode);
        out["expected"] = probe_response_json(p.expected);
        bj::array ids;
        for (const auto& id : p.selected_unit_ids) ids.emplace_back(id);
        out["selectedUnitIds"] = std::move(ids);
        const auto file = root / "payload.json";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a driver is started on it.
        std::ofstream(file) << json::to_compact(out);
        return file;
    }

    // Reads the driver's standard error and keeps each name once, in order of first appearance,
    // because the driver blocks only the first time a name comes up. The 11 is the length of
    // "checkpoint ", so "checkpoint preflight" yields "preflight".
    static std::vector<std::string> checkpoints(const std::string& err) {
        std::vector<std::string> names;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("checkpoint ") &&
                std::find(names.begin(), names.end(), line.substr(11)) == names.end())
                names.push_back(line.substr(11));
        return names;
    }
};

// A clean run in each mode first lists the checkpoints it passes. For each of them the tree is
// rebuilt, a driver is stopped there and killed, and a second driver then runs the same request to
// the end over whatever was left behind.
TEST_F(ImportDriverTest, AKillAtAnyCheckpointLeavesTheSourceOrAVerifiedDestinationAndTheRerunCompletes) {
    for (ImportMode mode : {ImportMode::Link, ImportMode::Copy, ImportMode::Move}) {
        SCOPED_TRACE(std::string(mode_wire_text(mode)));
        // Clears the whole hub as well, staging and locks included, so leftovers of one kill
        // cannot affect the next.
        const auto reset = [&] {
            stdfs::remove_all(root / "src");
            stdfs::remove_all(primary / "hub");
            return make_source();
        };
        auto source = reset();
        const auto p = payload(source, mode);
        // Written once from the first tree and used for every rebuilt one, so make_source() has to
        // produce the same tree each time or the engine would refuse the probe as outdated.
        const auto file = write_payload(p);
        const std::vector<std::string> argv = {CORVANE_IMPORT_DRIVER, "import", file.string()};
        auto clean = test::run_process(argv, options());
        ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
        const auto names = checkpoints(clean.err);
        // Keeps the test from passing with nothing done: if the driver printed no checkpoints, the
        // loop below would not run at all.
        ASSERT_GE(names.size(), 3u) << clean.err;
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            source = reset();
            const auto before = test::tree_listing(source);
            {
                auto with_block = argv;
                with_block.push_back(name);
                test::Child child(with_block, options());
                // The newline is part of the text waited for, so a name that is the beginning of a
                // longer one does not match too early. The driver flushes this line before it
                // stops.
                ASSERT_TRUE(child.wait_for_stderr("checkpoint " + name + "\n", std::chrono::milliseconds(30000)));
                // SIGKILL cannot be caught, so no destructor or cleanup code runs, and the disk
                // stays as it was at the checkpoint.
                child.signal(SIGKILL);
                child.wait(std::chrono::milliseconds(30000));
            }
            // The rule that guards against losing the model: at every moment either the source is
            // complete or the destination verifies. A half-moved state fails both.
            const bool source_intact = stdfs::exists(source) && test::tree_listing(source) == before;
            const bool verified = verify_imported_destination(destination(), expected_destination(p)).kind ==
                                  DestinationState::Kind::Verified;
            EXPECT_TRUE(source_intact || verified);
            // Started without block-at, so it runs through. It must cope with staging and locks
            // left by the killed process, and with a source that a move has already taken away.
            auto rerun = test::run_process(argv, options());
            EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
            EXPECT_NE(rerun.out.find(R"("status":"completed")"), std::string::npos) << rerun.out;
            // A move is judged by verifying the destination; for link and copy the snapshot must
            // list four entries: config.json, empty.txt, the weights folder and the file in it.
            if (mode == ImportMode::Move)
                EXPECT_EQ(verify_imported_destination(destination(), expected_destination(p)).kind,
                          DestinationState::Kind::Verified);
            else
                EXPECT_EQ(test::tree_listing(destination() / "snapshots" / kRev).size(), 4u);
        }
    }
}

// The file system holds 64 MiB in all while 100 MiB must stay free, so even a transfer of about 3
// MiB has to be refused.
TEST_F(ImportDriverTest, ACopyOntoASmallFileSystemAsksForTheRoomItNeeds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    make_source();
    const auto source = stdfs::canonical(root / "src" / "hub" / "models--org--model");
    // The mount covers the primary folder, so the driver sees an empty cache there. The exec
    // replaces the shell with the driver, which makes the exit status and output its own.
    const auto script = fmt::format("mount -t tmpfs -o size=64m tmpfs {} && exec {} import-all {} copy",
                                    primary.string(), CORVANE_IMPORT_DRIVER, source.string());
    // The private mount namespace keeps the small file system invisible to other processes, and it
    // disappears when the driver exits, so nothing has to be unmounted.
    auto result =
        test::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, options());
    // Status 0 is right although the import fails: the driver returns 1 only when the engine ends
    // in an error, and a refused repository is reported inside a normal result.
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto staging = primary / "hub" / (".models--org--model.crvn-import-" + std::string(kRev));
    const auto reason = fmt::format(
        "not enough usable disk space on {}: the transfer needs {} bytes and Corvane must leave 100 MiB free",
        staging.string(), kSnapshotBytes);
    EXPECT_EQ(
        result.out,
        fmt::format(
            R"({{"operationId":"driver","status":"failed","published":[],"failed":[{{"hfRepo":"org/model","reason":"{}"}}],"summary":"org/model — failed: {}"}})",
            reason, reason) +
            "\n");
}

}  // namespace
}  // namespace corvane::model_import
