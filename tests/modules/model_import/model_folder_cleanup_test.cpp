// Deleting selected units of a probed folder: single quantisations with
// their unshared blobs, whole repositories, raw folders, what a repeat finds
// already gone, the changes since the probe that refuse the command before
// anything is removed, links and swapped folders met while removing, and the
// order of concurrent deletions.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "fixtures/subprocess.h"
#include "fixtures/tree_listing.h"
#include "import_support.h"
#include "modules/cache/hub.h"
#include "modules/model_import/model_folder_cleanup.h"
#include "modules/model_import/payloads.h"
#include "modules/model_import/preflight.h"
#include "rt/task.h"

namespace corvane::model_import {
namespace {

using namespace test_support;
namespace bj = boost::json;

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as present. With a plain exists() on the path, a leftover dangling snapshot link would pass for
// a removed one.
bool present(const stdfs::path& path) { return stdfs::exists(stdfs::symlink_status(path)); }

// Builds the expected text through the module's own result writer, so a comparison covers the
// order of the ids as well as which list they are in.
std::string reply(std::vector<std::string> deleted, std::vector<std::string> absent) {
    return json::to_compact(cleanup_result_json({std::move(deleted), std::move(absent)}));
}

// Deletions report ids in sorted order, while a source that is gone altogether gives them back in
// the order requested. Expectations use this helper for the first case and spell out the order for
// the second.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Adds a two-quantisation repository and the probe-then-delete round trip to the module fixture. A
// test probes, changes the disk or installs a hook, then sends the earlier probe back with the ids
// to delete.
class ModelFolderCleanupTest : public ImportModuleTest {
protected:
    // The two weights have different contents, so neither shares its blob with the other, and Q8
    // sits in a folder of its own so that a test can see whether the emptied folder goes too. The
    // config and the projector belong to both quantisations.
    const std::vector<test::HubFile> gguf_files = {{"config.json", "{}", {}},
                                                   {"model-Q4_K_M.gguf", "q4q4", {}},
                                                   {"q8/model-Q8_0.gguf", "q8q8q8q8", {}},
                                                   {"mmproj-model-f16.gguf", "pp", {}}};

    // org/gg with two quantisations under <root>/src/hub; its folder.
    stdfs::path gguf_repo(std::vector<test::HubFile> files = {}) {
        // Clears the whole source, other repositories in its hub included, so that loops and later
        // halves of a test can call this again and start from a known state. An empty argument
        // means the default files.
        stdfs::remove_all(root / "src");
        return test::write_hub_repo(root / "src", "org/gg", kRev, files.empty() ? gguf_files : files).folder;
    }
    // Computed from fixed names without looking at the disk, so it can be used after the snapshot
    // is gone and also leads through a link put in the repository's place.
    stdfs::path snapshot() const { return root / "src/hub/models--org--gg/snapshots" / std::string(kRev); }

    // Takes ids from the probe reply so that no test depends on how they are formed. An unknown
    // label records a failure and yields an empty id, and the test carries on from there.
    static std::string id_of(const bj::value& probe, std::string_view label) {
        for (const auto& unit : probe.at("units").as_array())
            if (unit.at("label").as_string() == label) return std::string(unit.at("id").as_string());
        ADD_FAILURE() << "no unit " << label;
        return {};
    }

    // The complete probe reply goes back as "expected": it is what the module compares the disk
    // with, so a stale probe here is how tests stage changes made in between. The path is the
    // canonical one from the reply, not the spelling given to the probe.
    static bj::object deletion(const bj::value& probe, const std::vector<std::string>& ids) {
        return bj::object{{"path", probe.at("canonicalPath")},
                          {"expected", probe},
                          {"selectedUnitIds", bj::array(ids.begin(), ids.end())}};
    }

    std::string remove(const bj::value& probe, const std::vector<std::string>& ids) {
        return answer(kCmdDelete, deletion(probe, ids));
    }

    // For tests that call the deletion directly, with a lock and hook of their own, instead of
    // going through the module. It throws because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    DeleteModelFolderUnitsPayload decoded(const bj::value& probe, const std::vector<std::string>& ids) {
        auto payload = decode_delete_payload(deletion(probe, ids));
        if (!payload) throw std::runtime_error(payload.error().text());
        return std::move(*payload);
    }

    // Replaces the module, so the hook stays in place for later commands of the same test, probes
    // included. Hooks therefore check the checkpoint name before acting, and whatever they capture
    // by reference must outlive the last command that can reach them.
    void with_hook(CleanupHook hook) {
        ImportTaskHooks hooks;
        hooks.checkpoint = std::move(hook);
        module = make_model_import_module_with(std::move(hooks));
    }
};

TEST_F(ModelFolderCleanupTest, OneQuantisationGoesWithItsOwnBlobAndTheRestStays) {
    const auto folder = gguf_repo();
    const auto probed = probe(root / "src");
    const auto q4 = id_of(probed, "Q4_K_M");
    const auto q8 = id_of(probed, "Q8_0");
    // Both blob paths have to be resolved now, since the snapshot links that lead to them may be
    // gone after the deletion.
    const auto q8_blob = stdfs::canonical(snapshot() / "q8/model-Q8_0.gguf");
    const auto q4_blob = stdfs::canonical(snapshot() / "model-Q4_K_M.gguf");
    // Kept as whole JSON so that the later comparison shows that deleting Q8 changed nothing about
    // the remaining unit, its id included.
    const auto q4_unit = probed.at("units").as_array()[0];

    EXPECT_EQ(remove(probed, {q8}), reply({q8}, {}));
    // The folder that held nothing but the Q8 link goes along with it.
    EXPECT_FALSE(present(snapshot() / "q8"));
    EXPECT_FALSE(present(q8_blob));
    EXPECT_TRUE(present(q4_blob));
    // The files every quantisation shares stay with the one that is kept.
    for (const char* kept : {"config.json", "mmproj-model-f16.gguf", "model-Q4_K_M.gguf"})
        EXPECT_TRUE(stdfs::exists(snapshot() / kept)) << kept;
    const auto again = probe(root / "src");
    ASSERT_EQ(again.at("units").as_array().size(), 1u);
    EXPECT_EQ(again.at("units").as_array()[0], q4_unit);

    // Repeats find it gone; the unit left behind is not deleted unasked.
    EXPECT_EQ(remove(probed, {q8}), reply({}, {q8}));
    // A missing unit is tolerated when it is selected, as in the repeat above. Here Q8 is missing
    // but not selected, so the old probe no longer describes what should remain, and Q4 is refused
    // although it is unchanged.
    EXPECT_EQ(remove(probed, {q4}), fmt::format("error: unselected cleanup unit {} disappeared since the probe", q8));
    EXPECT_TRUE(present(q4_blob));

    // Everything of a fully listed repository: the folder goes as a whole.
    EXPECT_EQ(remove(probed, {q4, q8}), reply({q4}, {q8}));
    EXPECT_FALSE(present(folder));
    EXPECT_TRUE(stdfs::is_directory(root / "src/hub"));
    EXPECT_EQ(remove(probed, {q4, q8}), reply({}, sorted({q4, q8})));
    // The probed folder itself gone, every unit selected: request order.
    stdfs::remove_all(root / "src");
    EXPECT_EQ(remove(probed, {q8, q4}), reply({}, {q8, q4}));
}

TEST_F(ModelFolderCleanupTest, ABlobStaysWhileAnotherLinkUsesIt) {
    // Both weights hold the text "same"; the test relies on equal content being stored as one blob
    // with two links to it. Deleting Q8 must then take its link and leave the blob for Q4.
    gguf_repo({{"config.json", "{}", {}}, {"a-Q4_0.gguf", "same", {}}, {"b-Q8_0.gguf", "same", {}}});
    const auto probed = probe(root / "src");
    const auto blob = stdfs::canonical(snapshot() / "b-Q8_0.gguf");
    EXPECT_EQ(remove(probed, {id_of(probed, "Q8_0")}), reply({id_of(probed, "Q8_0")}, {}));
    EXPECT_FALSE(present(snapshot() / "b-Q8_0.gguf"));
    EXPECT_TRUE(present(blob));
}

// Stray files next to blobs, refs and snapshots belong to no unit, so the repository is not fully
// listed and its folder may not be removed as a whole, even with both units selected.
TEST_F(ModelFolderCleanupTest, ARepositoryNotFullyListedLosesOnlyItsUnitsFiles) {
    const auto folder = gguf_repo();
    std::ofstream(folder / "a.txt") << "aaa";
    std::ofstream(folder / "b.txt") << "bbb";
    const auto probed = probe(root / "src");
    ASSERT_FALSE(probed.at("repositories").as_array()[0].at("rootFullyListed").as_bool());
    const auto q4 = id_of(probed, "Q4_K_M");
    const auto q8 = id_of(probed, "Q8_0");
    // A repository that shrank since the probe is accepted.
    stdfs::remove(folder / "b.txt");
    EXPECT_EQ(remove(probed, {q4, q8}), reply(sorted({q4, q8}), {}));
    // With both quantisations gone, the shared config and projector go too, and so does the
    // emptied q8 folder. The stray file, refs/main and the emptied blobs and revision folders
    // stay.
    EXPECT_EQ(test::tree_listing(folder),
              (std::map<std::string, std::string>{{"a.txt", "file:aaa"},
                                                  {"blobs", "dir"},
                                                  {"refs", "dir"},
                                                  {"refs/main", "file:" + std::string(kRev)},
                                                  {"snapshots", "dir"},
                                                  {"snapshots/" + std::string(kRev), "dir"}}));
}

// Each case probes, applies one change, then asks for Q4 alone. Q8 thus has to remain, which is
// what makes its loss or change a reason to refuse.
TEST_F(ModelFolderCleanupTest, ChangesSinceTheProbeRefuseTheCommandBeforeAnythingIsRemoved) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path& folder)> change;
        // Fills in the Q8 unit's id.
        std::string error;
        bool select_all = false;
    };
    const std::vector<Case> cases = {
        {"a new repository in the hub",
         [&](const stdfs::path&) { test::write_hub_repo(root / "src", "org/new", kRev, test::small_model_files()); },
         "cleanup source contains a new repository since the probe"},
        {"a link named as a repository in the hub",
         [&](const stdfs::path& folder) {
             // The link leads to the repository the probe already knows, yet its name alone makes
             // it a new entry; it is not resolved and then excused.
             stdfs::create_directory_symlink(folder, root / "src/hub/models--org--link");
         },
         "cleanup source contains a new repository since the probe"},
        {"new content", [](const stdfs::path& folder) { std::ofstream(folder / "blobs" / "extra") << "x"; },
         "repository org/gg contains new content since the cleanup probe"},
        {"another revision", [](const stdfs::path& folder) { std::ofstream(folder / "refs" / "main") << kRev2; },
         "repository org/gg changed identity since the cleanup probe"},
        {"the repository replaced by a link",
         [&](const stdfs::path& folder) {
             // Seen through the link, the contents are the same as those probed, so comparing
             // units would find no difference. The refusal has to come from looking at the folder
             // entry itself.
             stdfs::rename(folder, root / "aside");
             stdfs::create_directory_symlink(root / "aside", folder);
         },
         "cleanup repository org/gg is not a real directory"},
        {"an unselected unit changed",
         [&](const stdfs::path&) {
             // Rewrites the blob under its old name, from eight bytes to two. The snapshot link is
             // untouched, so the change shows in what the link leads to.
             const auto blob = stdfs::canonical(snapshot() / "q8/model-Q8_0.gguf");
             stdfs::remove(blob);
             std::ofstream(blob) << "q8";
         },
         "cleanup unit {} changed since the probe"},
        {"a unit renamed into a new one",
         [&](const stdfs::path&) {
             // Renaming the link makes Q8 disappear and a Q5_0 unit appear at once. The expected
             // text shows that the new unit is what gets reported, ahead of the missing unselected
             // one.
             stdfs::rename(snapshot() / "q8/model-Q8_0.gguf", snapshot() / "q8/model-Q5_0.gguf");
         },
         "repository org/gg contains a new unit since the cleanup probe"},
        {"the repository gone while a unit must stay", [](const stdfs::path& folder) { stdfs::remove_all(folder); },
         "repository org/gg disappeared while unselected units were expected to remain"},
        {"the whole source gone while a unit must stay", [&](const stdfs::path&) { stdfs::remove_all(root / "src"); },
         "cleanup source disappeared while unselected units were expected to remain"},
        {"the source path now leads elsewhere",
         [&](const stdfs::path&) {
             // The old path still opens the same files, but it now resolves to src-real, which
             // differs from the canonical path in the probe.
             stdfs::rename(root / "src", root / "src-real");
             stdfs::create_directory_symlink(root / "src-real", root / "src");
         },
         "cleanup source no longer resolves to its probed path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave these behind, and a rename onto a folder that is not empty would
        // fail. Where src is a link, remove_all takes the link and not its target, so src-real
        // needs its own removal.
        stdfs::remove_all(root / "aside");
        stdfs::remove_all(root / "src-real");
        stdfs::remove_all(root / "src");
        const auto folder = gguf_repo();
        const auto probed = probe(root / "src");
        const auto q8 = id_of(probed, "Q8_0");
        c.change(folder);
        // Taken after the change and before the command, so the comparison below isolates what the
        // command did. It covers the whole root, including folders the change moved aside.
        const auto before = test::tree_listing(root);
        // The pattern is known only at run time, hence fmt::runtime. Patterns without a
        // placeholder ignore the id passed to them.
        EXPECT_EQ(remove(probed, {id_of(probed, "Q4_K_M")}), "error: " + fmt::format(fmt::runtime(c.error), q8));
        EXPECT_EQ(test::tree_listing(root), before);
    }
}

// A repository folder holding only partial blobs and a lock file both carry repository-like names
// but have no snapshot to offer. Unlike org/new in the refusal cases, they do not count as new
// repositories, and removing org/gg as a whole leaves them alone.
TEST_F(ModelFolderCleanupTest, EntriesTheProbePassesOverNeitherRefuseNorGo) {
    for (const std::string extra : {"models--org--interrupted", "models--org--other.crvn.lock"}) {
        SCOPED_TRACE(extra);
        const auto folder = gguf_repo();
        const auto entry = root / "src/hub" / extra;
        if (extra.ends_with(".lock"))
            test::write_text(entry, "{}");
        else
            test::write_text(entry / "blobs" / "0123", "partial");
        const auto probed = probe(root / "src");
        const auto both = sorted({id_of(probed, "Q4_K_M"), id_of(probed, "Q8_0")});
        // Left by an interrupted download after the probe, too.
        test::write_text(root / "src/hub/models--org--late/blobs/4567", "partial");
        EXPECT_EQ(remove(probed, both), reply(both, {}));
        EXPECT_FALSE(present(folder));
        EXPECT_TRUE(present(entry));
        EXPECT_TRUE(present(root / "src/hub/models--org--late/blobs/4567"));
    }
}

TEST_F(ModelFolderCleanupTest, QuantisationsRemovedEarlierLeaveSharedFilesThatCountAsDone) {
    // Earlier runs removed each quantisation with its blob; what is left
    // (the config and the projector) is planned as a unit the probe did not
    // list, which is tolerated only while no weights are left.
    const auto folder = gguf_repo();
    const auto probed = probe(root / "src");
    const auto q4 = id_of(probed, "Q4_K_M");
    const auto q8 = id_of(probed, "Q8_0");
    for (const char* quant : {"model-Q4_K_M.gguf", "q8/model-Q8_0.gguf"}) {
        // The blob goes first because it is found by resolving the link; with the link removed
        // first, canonical() would fail.
        stdfs::remove(stdfs::canonical(snapshot() / quant));
        stdfs::remove(snapshot() / quant);
    }
    // With Q4 alone selected, the leftover config and projector are not excused and count as a new
    // unit.
    EXPECT_EQ(remove(probed, {q4}), "error: repository org/gg contains a new unit since the cleanup probe");
    // An empty file is enough: its name makes it weights, so the leftovers no longer pass as mere
    // shared files, even with both old units selected.
    std::ofstream(snapshot() / "extra.safetensors") << "";
    EXPECT_EQ(remove(probed, {q4, q8}), "error: repository org/gg contains a new unit since the cleanup probe");
    stdfs::remove(snapshot() / "extra.safetensors");
    // Nothing is left to delete for either unit, so both are reported absent, and the shared files
    // that remain are kept and not swept up.
    EXPECT_EQ(remove(probed, {q4, q8}), reply({}, sorted({q4, q8})));
    EXPECT_TRUE(stdfs::exists(snapshot() / "config.json"));
    EXPECT_TRUE(stdfs::exists(folder / "refs" / "main"));
}

// A raw folder is a single unit labelled with the folder's name. Deleting it removes the folder
// itself, stray subfolders included, but not its parent, and a repeat reports the id as absent
// although the path no longer exists.
TEST_F(ModelFolderCleanupTest, RawFoldersGoWholeAndAHandDeletedOneIsAlreadyAbsent) {
    stdfs::create_directories(root / "raw/m/sub");
    std::ofstream(root / "raw/m/model.safetensors") << "weights";
    std::ofstream(root / "raw/m/sub/config.json") << "{}";
    const auto probed = probe(root / "raw/m");
    const auto id = id_of(probed, "m");
    EXPECT_EQ(remove(probed, {id}), reply({id}, {}));
    EXPECT_FALSE(present(root / "raw/m"));
    EXPECT_TRUE(stdfs::is_directory(root / "raw"));
    EXPECT_EQ(remove(probed, {id}), reply({}, {id}));
}

TEST_F(ModelFolderCleanupTest, ARawCleanUpOfTheFolderHoldingALinkedHubRemovesNothing) {
    const auto store = root / "data" / "store";
    const auto kept = test::write_hub_repo(store, "org/kept", kRev, test::small_model_files());
    // Probed while the folder was nobody's cache...
    const auto probed = probe(root / "data");
    ASSERT_EQ(probed.at("kind"), "raw_weights");
    // ...then the primary hub became a link to the hub inside it.
    set_primary(root / "linked-primary");
    // The primary folder lies beside data, not inside it, so comparing those two paths would find
    // no overlap. Only resolving primary/hub shows that the live hub is store/hub, within the
    // folder about to be deleted.
    stdfs::create_directory_symlink(store / "hub", primary / "hub");
    const auto before = test::tree_listing(root / "data");
    EXPECT_EQ(remove(probed, {id_of(probed, "data")}),
              "error: source folder cannot be the primary cache or contain it");
    EXPECT_EQ(test::tree_listing(root / "data"), before);
    EXPECT_TRUE(stdfs::exists(kept.snapshot / "config.json"));
}

// A file system mounted below a folder is no part of it: these cases mount
// a tmpfs, inside the private mount namespace that a re-run of this binary
// under `unshare -m` provides.
constexpr const char* kPrivateMountsVar = "CORVANE_TEST_PRIVATE_MOUNTS";

// Mounts made by a test are recorded here and undone in TearDown, which runs before the fixture's
// members, the temporary directory among them, are destroyed.
class ModelFolderCleanupAcrossMounts : public ModelFolderCleanupTest {
protected:
    // Keeps the mounts off the host: without the variable the body is skipped, even when somebody
    // runs disabled tests by hand.
    void SetUp() override {
        if (std::getenv(kPrivateMountsVar) == nullptr) GTEST_SKIP() << "runs only inside its own mount namespace";
    }
    // Last mounted comes off first, so a mount nested in another is released before the one that
    // holds it. MNT_DETACH lets a mount go even while something still has it open.
    void TearDown() override {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
    void mount_tmpfs(const stdfs::path& at) {
        stdfs::create_directories(at);
        ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
        // Recorded after the mount has succeeded, so TearDown does not try to unmount a folder
        // that was never a mount point.
        mounted_.push_back(at);
    }

private:
    std::vector<stdfs::path> mounted_;
};

// The DISABLED_ prefix keeps this out of ordinary runs; the test below starts it in a child
// process.
TEST_F(ModelFolderCleanupAcrossMounts, DISABLED_AFileSystemMountedInsideAFolderStaysWhole) {
    // A raw folder with a tmpfs on one of its folders.
    test::write_text(root / "raw/m/model.safetensors", "weights");
    // Mounted before the probe, so nothing changes between probe and command. The refusal can then
    // only come from the file system boundary.
    mount_tmpfs(root / "raw/m/mounted");
    test::write_text(root / "raw/m/mounted/keep.bin", "keep");
    const auto raw = probe(root / "raw/m");
    const auto raw_before = test::tree_listing(root / "raw");
    EXPECT_EQ(remove(raw, {id_of(raw, "m")}), "error: cleanup source spans another file system");
    EXPECT_EQ(test::tree_listing(root / "raw"), raw_before);

    // A whole repository one of whose snapshot folders is a tmpfs.
    const auto folder = test::write_hub_repo(root / "src", "org/whole", kRev, {{"sub/a.json", "{}", {}}}).folder;
    const auto sub = folder / "snapshots" / std::string(kRev) / "sub";
    // Resolved while the link still exists; the next line removes it so that no second copy lies
    // hidden under the mount.
    const auto blob = stdfs::canonical(sub / "a.json");
    stdfs::remove(sub / "a.json");
    mount_tmpfs(sub);
    // Puts the link back inside the tmpfs, so the repository still probes as fully listed and is
    // due for removal as a whole. That is the path on which a nested mount would otherwise be
    // emptied.
    stdfs::create_symlink(stdfs::relative(blob, sub), sub / "a.json");
    const auto hub = probe(root / "src");
    ASSERT_EQ(hub.at("repositories").as_array().at(0).at("rootFullyListed"), true);
    const auto hub_before = test::tree_listing(root / "src");
    EXPECT_EQ(remove(hub, {id_of(hub, "org/whole")}), "error: cleanup source spans another file system");
    EXPECT_EQ(test::tree_listing(root / "src"), hub_before);
}

// Re-runs this binary in a private mount namespace, with the variable that lets the mount fixture
// proceed. Private propagation keeps the child's mounts from reaching the host.
TEST(ModelFolderCleanupMounts, RunInAPrivateMountNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    const auto self = stdfs::read_symlink("/proc/self/exe");
    test::ProcessOptions options;
    options.env[kPrivateMountsVar] = "1";
    const auto result =
        test::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", self.string(),
                           "--gtest_filter=ModelFolderCleanupAcrossMounts.*", "--gtest_also_run_disabled_tests"},
                          options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // The exit code is not enough, because a run whose test was skipped, or whose filter matched
    // nothing, also exits with 0. The summary line shows that the test really ran.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out << result.err;
}

// The swap happens once before the command and once at "cleanup-reconciled", when the disk has
// already been compared with the probe. The second round shows that the folder is checked again at
// the point of removal.
TEST_F(ModelFolderCleanupTest, ARawFolderSwappedForALinkIsRefusedAndItsTargetKept) {
    for (const bool at_removal : {false, true}) {
        SCOPED_TRACE(at_removal ? "after the fresh probe" : "before the command");
        stdfs::remove_all(root / "raw");
        stdfs::create_directories(root / "raw/m");
        std::ofstream(root / "raw/m/model.safetensors") << "weights";
        const auto probed = probe(root / "raw/m");
        const auto swap = [&] {
            stdfs::rename(root / "raw/m", root / "raw/real");
            stdfs::create_directory_symlink(root / "raw/real", root / "raw/m");
        };
        if (at_removal)
            with_hook([&](std::string_view name) {
                if (name == "cleanup-reconciled") swap();
            });
        else
            swap();
        EXPECT_EQ(remove(probed, {id_of(probed, "m")}), "error: model-folder cleanup source changed since the probe");
        // Neither the weights behind the link nor the link itself may be touched.
        EXPECT_EQ(test::tree_listing(root / "raw/real"),
                  (std::map<std::string, std::string>{{"model.safetensors", "file:weights"}}));
        EXPECT_TRUE(stdfs::is_symlink(root / "raw/m"));
    }
}

TEST_F(ModelFolderCleanupTest, AWholeRepositoryIsRemovedWithoutFollowingLinksOrTakingASwappedFolder) {
    stdfs::create_directories(root / "outside/inner");
    std::ofstream(root / "outside/inner/keep.txt") << "keep";
    const auto folder = gguf_repo();
    auto probed = probe(root / "src");
    // Used again after the repository is rebuilt below, so the test relies on the same files
    // giving the same unit ids.
    const std::vector<std::string> both = sorted({id_of(probed, "Q4_K_M"), id_of(probed, "Q8_0")});
    // At this checkpoint the comparison with the probe is over, so the links added here meet the
    // removal code alone. They must be unlinked as entries: following to-outside would delete
    // inner/keep.txt.
    with_hook([&](std::string_view name) {
        if (name == "cleanup-reconciled") {
            stdfs::create_directory_symlink(root / "outside", snapshot() / "q8" / "to-outside");
            stdfs::create_symlink(root / "outside/inner/keep.txt", folder / "blobs" / "to-file");
        }
    });
    EXPECT_EQ(remove(probed, both), reply(both, {}));
    EXPECT_FALSE(present(folder));
    EXPECT_EQ(test::tree_listing(root / "outside"),
              (std::map<std::string, std::string>{{"inner", "dir"}, {"inner/keep.txt", "file:keep"}}));

    // A look-alike put in its place after the checks is not the folder the
    // checks saw.
    gguf_repo();
    probed = probe(root / "src");
    with_hook([&](std::string_view name) {
        if (name == "cleanup-reconciled") {
            stdfs::rename(folder, root / "aside");
            // copy_symlinks keeps the snapshot links as links, so the copy matches the original in
            // path, names and contents. What differs is the directory itself, and the removal has
            // to notice that. Both copies must survive.
            stdfs::copy(root / "aside", folder, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
        }
    });
    EXPECT_EQ(remove(probed, both), "error: model-folder cleanup source changed since the probe");
    EXPECT_TRUE(stdfs::exists(folder / "snapshots" / std::string(kRev) / "config.json"));
    EXPECT_TRUE(stdfs::exists(root / "aside" / "refs" / "main"));
}

// Calls the cleanup functions directly with altered requests, since a request built from a real
// probe would not get as far as these checks.
TEST_F(ModelFolderCleanupTest, RefusalsThatNoProbeCouldLeadTo) {
    const auto folder = gguf_repo();
    auto fresh = *import_preflight((root / "src").string(), std::nullopt, never_cancelled());
    const std::set<std::string> none;
    std::set<std::string> all;
    for (const auto& unit : fresh.response.units) all.insert(unit.id);
    DeleteModelFolderUnitsPayload request{fresh.response.canonical_path, fresh.response, {all.begin(), all.end()}};

    auto no_name = request;
    // A trailing slash leaves the last component of the path empty, so there is no folder name to
    // work with. It is reported as a bad payload, not as a change on disk.
    no_name.expected.repositories[0].source_relative_path += "/";
    auto refused = cleanup_model_folder_units(no_name, std::nullopt, all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_module_error().kind(), ModuleError::Kind::BadPayload);
    EXPECT_EQ(refused.error().to_module_error().text(), "bad payload: cleanup repository has no name");

    // A probe naming the managed hub: the preflight never offers it.
    test::write_hub_repo(primary, "org/gg", kRev, gguf_files);
    auto managed = request;
    managed.path = managed.expected.canonical_path = (primary / "hub").string();
    managed.expected.source_ownership = SourceOwnership::Managed;
    // The request path is now the hub itself, so the repository is named relative to that.
    managed.expected.repositories[0].source_relative_path = "models--org--gg";
    EXPECT_EQ(cleanup_model_folder_units(managed, std::nullopt, all).error().text,
              "source folder is already inside the managed primary hub");
    EXPECT_TRUE(stdfs::exists(primary / "hub/models--org--gg/refs/main"));

    stdfs::create_directories(root / "raw/m");
    std::ofstream(root / "raw/m/w.bin") << "w";
    auto raw = *import_preflight((root / "raw/m").string(), std::nullopt, never_cancelled());
    // The selection is empty. A raw folder has one unit, so there is no partial deletion to fall
    // back on, and the request is rejected as a bad payload with the file left in place.
    DeleteModelFolderUnitsPayload raw_request{raw.response.canonical_path, raw.response, {}};
    auto unselected = cleanup_raw_model_folder(raw_request, std::nullopt, none);
    ASSERT_FALSE(unselected);
    EXPECT_TRUE(unselected.error().bad_payload);
    EXPECT_EQ(unselected.error().text, "raw cleanup must select its only unit");
    EXPECT_TRUE(stdfs::exists(root / "raw/m/w.bin"));
    EXPECT_TRUE(stdfs::exists(folder));
}

TEST_F(ModelFolderCleanupTest, ConcurrentDeletionsRunOneAtATimeInArrivalOrder) {
    std::vector<bj::value> probes;
    for (int i = 0; i < 3; ++i) {
        const auto folder = root / fmt::format("raw/m{}", i);
        stdfs::create_directories(folder);
        std::ofstream(folder / "w.bin") << "w";
        probes.push_back(probe(folder));
    }
    // Passed in by the test, not taken from a module, so that it can watch how many deletions are
    // queued.
    auto lock = std::make_shared<rt::AsyncMutex>();
    std::mutex seen_mutex;
    std::vector<std::string> seen;  // which folders were left when each started
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_started{false};
    // Notes which folders still exist when a deletion starts, before it removes anything. The
    // first one then waits here, holding the lock while the others line up.
    const CleanupHook hook = [&](std::string_view name) {
        if (name != "cleanup-started") return;
        std::string left;
        for (int i = 0; i < 3; ++i)
            if (present(root / fmt::format("raw/m{}", i))) left += std::to_string(i);
        {
            std::lock_guard guard(seen_mutex);
            seen.push_back(left);
        }
        // exchange() returns false to the first caller and true to later ones, so just one
        // deletion blocks. Its entry in seen is already written by the time first_started turns
        // true.
        if (!first_started.exchange(true)) released.wait();
    };
    const auto wait_until = [](const std::function<bool()>& ready) {
        while (!ready()) std::this_thread::yield();
    };
    std::vector<rt::JoinHandle<ModuleResult>> running;
    const auto start = [&](int i) {
        auto deleting = delete_model_folder_units(decoded(probes[i], {id_of(probes[i], fmt::format("m{}", i))}), lock,
                                                  manifest_path, hook);
        running.push_back(rt::spawn(test::test_runtime().executor(), std::move(deleting)));
    };
    // Each start waits until the previous one holds the lock or is counted as a waiter. Without
    // these waits the tasks could reach the lock in any order, and the expected sequence would not
    // be fixed.
    start(0);
    wait_until([&] { return first_started.load(); });
    start(1);
    wait_until([&] { return lock->waiters() == 1; });
    start(2);
    wait_until([&] { return lock->waiters() == 2; });
    release.set_value();
    for (int i = 0; i < 3; ++i) {
        auto joined = test::run(running[i].join());
        ASSERT_TRUE(joined);
        ASSERT_TRUE(*joined) << joined->error().text();
        EXPECT_EQ(json::to_compact(**joined), reply({id_of(probes[i], fmt::format("m{}", i))}, {}));
    }
    // The first sees all three folders, the second finds m0 gone, the third finds m0 and m1 gone.
    // Overlapping runs could repeat "012", and a queue out of order would give "02" or "1".
    EXPECT_EQ(seen, (std::vector<std::string>{"012", "12", "2"}));
}

TEST(CleanupSnapshotWalks, BlobReferencesAndResidualSnapshots) {
    test::TempDir dir;
    const auto root = stdfs::canonical(dir.path());
    std::ofstream(root / "blob") << "b";
    // Creates the given number of nested "d" folders below top and returns the deepest, so
    // nest(top, 3) is top/d/d/d.
    const auto nest = [&](const stdfs::path& top, int levels) {
        stdfs::path at = top;
        for (int i = 0; i < levels; ++i) at /= "d";
        stdfs::create_directories(at);
        return at;
    };
    struct Case {
        std::string name;
        std::function<void(const stdfs::path&)> make;
        std::string expected;
    };
    // The first two cases sit on either side of the depth limit: a link inside the 16th nested
    // folder is still found, while a 17th level is an error and not a "false", which would make a
    // blob look unused.
    const std::vector<Case> references = {
        {"a link to the blob 16 levels down",
         [&](const stdfs::path& top) { stdfs::create_symlink(root / "blob", nest(top, 16) / "l"); }, "true"},
        {"nested 17 levels", [&](const stdfs::path& top) { nest(top, 17); },
         "error: snapshot tree exceeds the maximum depth of 16"},
        {"a link elsewhere and a broken link",
         [&](const stdfs::path& top) {
             // A link that cannot be resolved and one that leads back to its own folder are just
             // links to something else; neither fails the walk nor sends it round in circles.
             stdfs::create_directories(top);
             stdfs::create_symlink(root / "elsewhere", top / "broken");
             stdfs::create_symlink(top, top / "self");
         },
         "false"},
        {"a link to a folder holding a link to the blob is not descended",
         [&](const stdfs::path& top) {
             // Only a link that resolves to the blob itself counts. The one inside "other" does,
             // but it is reachable solely through a folder link, which the walk does not enter.
             stdfs::create_directories(root / "other");
             stdfs::create_symlink(root / "blob", root / "other" / "l");
             stdfs::create_directories(top);
             stdfs::create_directory_symlink(root / "other", top / "to-other");
         },
         "false"},
        {"no snapshots folder", [](const stdfs::path&) {}, "false"},
    };
    for (const auto& c : references) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root / "snapshots");
        stdfs::remove_all(root / "other");
        c.make(root / "snapshots");
        auto found = cache::blob_referenced_by_snapshots((root / "snapshots").string(), (root / "blob").string(), 0);
        EXPECT_EQ(found ? (*found ? "true" : "false") : "error: " + found.error(), c.expected);
    }

    const std::vector<Case> residual = {
        {"empty directories only",
         [&](const stdfs::path& top) {
             // Twenty levels exceed the limit of 16 that applies to the reference walk above, yet
             // here the answer is still "true". The second branch checks that siblings are visited
             // as well.
             nest(top, 20);
             nest(top / "x", 2);
         },
         "true"},
        {"a file deep down", [&](const stdfs::path& top) { std::ofstream(nest(top, 3) / "f") << ""; }, "false"},
        {"a link", [&](const stdfs::path& top) { stdfs::create_directory_symlink(root, nest(top, 1) / "l"); }, "false"},
        {"missing", [](const stdfs::path&) {},
         "error: cannot inspect residual active snapshot: " + IoError::from_errno(ENOENT).text()},
    };
    // Any file or link makes the snapshot non-empty, even an empty file or a link to a folder. A
    // missing snapshot is an error, so a failed look is not mistaken for an empty tree.
    for (const auto& c : residual) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root / "snapshot");
        c.make(root / "snapshot");
        auto empty = residual_snapshot_is_empty((root / "snapshot").string());
        EXPECT_EQ(empty ? (*empty ? "true" : "false") : "error: " + empty.error(), c.expected);
    }
}

}  // namespace
}  // namespace corvane::model_import
