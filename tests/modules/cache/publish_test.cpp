/*
 * Exercises moving a staged download into a model cache repository: files go to
 * snapshots/<revision>, then refs/main is switched to that revision and the staging folder is
 * removed. Scene holds the folders and the plan; stage() adds a file to both disk and plan, and
 * publish() runs the whole operation. An existing repository needs an ownership lock before it may
 * be written to, so many tests plant one first. The last two tests call the blocking halves,
 * planning and moving, separately to stop or disturb the work in between.
 */
#include "fixtures/hub_names.h"
#include "modules/cache/publish.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/hub.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
using test::read_text;
using test::write_text;

using corvane::test::kRev;

// Kept apart from the gtest fixture so that a table test can build a fresh one per row. The paths
// are initialised from dir and from each other, so the order of the members matters.
struct Scene {
    test::TempDir dir;
    // A sibling of the repository under the same parent, which lets files be renamed into place
    // instead of copied.
    fsys::path staging = dir.path() / "hub" / ("models--o--n.staging-tmp-" + kRev);
    fsys::path repo = dir.path() / "hub" / "models--o--n";
    fsys::path snapshot = repo / "snapshots" / kRev;
    std::vector<PlannedFile> planned;

    // Records the size actually written. Tests that need a mismatch change the disk afterwards or
    // append to planned themselves.
    void stage(const std::string& path, const std::string& content) {
        write_text(staging / path, content);
        planned.push_back({path, content.size()});
    }
    std::expected<void, std::string> publish(std::string revision = kRev) {
        return test::run(plan_publish_into_cache(staging, planned, repo, std::move(revision)));
    }
};

struct Publish : testing::Test, Scene {};

TEST_F(Publish, NewRepositoryIsCreatedAndRefsMainNamesTheRevision) {
    stage("config.json", "{}");
    stage("weights/model-00001.safetensors", std::string(4096, 'w'));
    stage("empty.txt", "");
    auto published = publish();
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(read_text(snapshot / "config.json"), "{}");
    EXPECT_EQ(fsys::file_size(snapshot / "weights/model-00001.safetensors"), 4096u);
    EXPECT_TRUE(fsys::is_regular_file(snapshot / "empty.txt"));
    EXPECT_EQ(read_text(repo / "refs" / "main"), kRev);  // no line feed
    // The new value is written under this temporary name and renamed to main; nothing of it may
    // remain.
    EXPECT_FALSE(fsys::exists(repo / "refs" / ".main.crvn-publish"));
    EXPECT_EQ(hf_repo_ref_revision(repo), kRev);
    EXPECT_TRUE(hf_repo_has_snapshot(repo));
    EXPECT_FALSE(fsys::exists(staging));
    // Publication does not claim the folder; its callers do.
    EXPECT_FALSE(has_ownership_lock(repo));
}

TEST_F(Publish, FilesOfInterleavedFoldersLandInTheirOwn) {
    // Each file's folder is looked up afresh whenever it differs from the
    // previous file's, including a return to one seen before, a deeper and a
    // shallower one, and a name that only begins like another folder's.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a/one", "1"},      {"b/two", "22"},      {"a/three", "333"}, {"c/d/four", "4444"},
        {"ab/five", "5"},    {"c/six", "66"},      {"c/d/e/seven", "777"},
        {"b/eight", "8888"}, {"c/d/nine", "99999"}, {"ten", "10"}};
    // Staged in the order listed, so the plan keeps the jumps between folders. Sorting the list
    // would lose the returns to a, b and c/d.
    for (const auto& [path, content] : files) stage(path, content);
    auto published = publish();
    ASSERT_TRUE(published) << published.error();
    for (const auto& [path, content] : files) EXPECT_EQ(read_text(snapshot / path), content) << path;
    EXPECT_EQ(hf_repo_ref_revision(repo), kRev);
}

TEST_F(Publish, ExistingFolderWithoutTheLockIsRefused) {
    stage("a.bin", "aaaa");
    write_text(repo / "operator-download" / "x", "mine");
    auto refused = publish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refusing to write into a model cache not owned by Corvane");
    EXPECT_FALSE(fsys::exists(repo / "snapshots"));
    // The refusal leaves staging as it was, which is why the second attempt below can use the same
    // files once the lock exists.
    EXPECT_TRUE(fsys::exists(staging / "a.bin"));

    // The lock makes the folder acceptable as a target; the operator's own file in it must still
    // survive.
    ASSERT_TRUE(write_ownership_lock_blocking(repo, ownership_lock_contents("o/n", kRev, "n", "import")));
    auto owned = publish();
    ASSERT_TRUE(owned) << owned.error();
    EXPECT_EQ(read_text(snapshot / "a.bin"), "aaaa");
    EXPECT_EQ(read_text(repo / "operator-download" / "x"), "mine");
}

TEST_F(Publish, FilesAlreadyPresentAreNeitherExaminedNorMoved) {
    // Present at the destination with the planned size, absent at the source.
    write_text(snapshot / "done.bin", "12345");
    // Added by hand instead of through stage(), because the source must be missing. The 5 bytes at
    // the destination are enough to treat the file as done.
    planned.push_back({"done.bin", 5});
    // An older revision is named here, so the test also shows that refs/main is replaced when no
    // file has to move.
    write_text(repo / "refs" / "main", std::string(40, 'f'));
    ASSERT_TRUE(write_ownership_lock_blocking(repo, "{}"));
    fsys::create_directories(staging);
    write_text(staging / "leftover", "x");  // not planned: goes with the staging directory
    auto published = publish();
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(read_text(snapshot / "done.bin"), "12345");
    EXPECT_EQ(read_text(repo / "refs" / "main"), kRev);
    EXPECT_FALSE(fsys::exists(staging));
}

TEST_F(Publish, RefusalsBeforeAnythingMoves) {
    struct Case {
        std::string name;
        std::function<void(Scene&)> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"destination of another size", [](Scene& f) { write_text(f.snapshot / "b.bin", "short"); },
         "publish conflict: destination file b.bin is 5 bytes, expected 3"},
        {"destination is a link to a file of the planned size",
         [](Scene& f) {
             // The target has 3 bytes, just like the planned b.bin. A check that followed the link
             // would take the file as already published.
             write_text(f.dir.path() / "elsewhere", "bbb");
             fsys::create_directories(f.snapshot);
             fsys::create_symlink(f.dir.path() / "elsewhere", f.snapshot / "b.bin");
         },
         "publish conflict: destination file b.bin is not a regular file"},
        {"destination is a directory", [](Scene& f) { fsys::create_directories(f.snapshot / "b.bin"); },
         "publish conflict: destination file b.bin is not a regular file"},
        {"missing source", [](Scene& f) { fsys::remove(f.staging / "b.bin"); },
         "inspect publish source b.bin before publication: No such file or directory (os error 2)"},
        {"source of another size", [](Scene& f) { write_text(f.staging / "b.bin", "bb"); },
         "publish source b.bin is not an exact regular file"},
        {"source is a link",
         [](Scene& f) {
             fsys::remove(f.staging / "b.bin");
             // Again the planned size, so the link itself is what gets refused.
             write_text(f.dir.path() / "elsewhere", "bbb");
             fsys::create_symlink(f.dir.path() / "elsewhere", f.staging / "b.bin");
         },
         "publish source b.bin is not an exact regular file"},
        {"destination path through a file",
         [](Scene& f) {
             // The parent a.bin is a regular file in the snapshot, so looking up a.bin/x below it
             // fails with ENOTDIR rather than reporting a missing file.
             f.planned.push_back({"a.bin/x", 1});
             write_text(f.staging / "a.bin" / "x", "x");
         },
         "inspect destination file a.bin/x before publication: Not a directory (os error 20)"},
        {"planned path ../x",
         [](Scene& f) {
             // No such source is staged: the path has to be rejected for its form before anything
             // is looked up.
             f.planned.push_back({"../x", 1});
         },
         "invalid published model file path: expected a canonical relative path"},
        {"planned path /x",
         [](Scene& f) {
             f.planned.push_back({"/x", 1});
         },
         "invalid published model file path: expected a canonical relative path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene f;
        f.stage("a.bin", "aaaa");
        f.stage("b.bin", "bbb");
        // Has to happen before prepare() runs, since that writes a.bin/x and needs a.bin to be a
        // directory in staging.
        if (c.name == "destination path through a file") {
            // a.bin already published, so a.bin/x cannot be.
            write_text(f.snapshot / "a.bin", "aaaa");
            fsys::remove(f.staging / "a.bin");
            fsys::create_directories(f.staging / "a.bin");
        }
        // Without the lock, each row would stop at the ownership refusal and never reach the check
        // it is about.
        ASSERT_TRUE(write_ownership_lock_blocking(f.repo, "{}"));
        c.prepare(f);
        auto refused = f.publish();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_FALSE(fsys::exists(f.repo / "refs"));
        // a.bin comes first in the plan, so a publication that checked and moved file by file
        // would already have taken it when b.bin fails.
        EXPECT_TRUE(fsys::exists(f.staging / "a.bin"));  // nothing moved
    }
}

TEST_F(Publish, RevisionThatWouldLeaveSnapshotsIsRefused) {
    stage("a.bin", "aaaa");
    // The revision becomes a folder name under snapshots, so a separator, a parent reference or an
    // empty string is refused. Not even the repository folder is created.
    for (const std::string bad : {"../../escape", "a/b", "", ".."}) {
        auto refused = publish(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "invalid published model revision: expected a canonical relative path");
    }
    EXPECT_FALSE(fsys::exists(repo));
    EXPECT_TRUE(fsys::exists(staging / "a.bin"));
}

TEST_F(Publish, PlantedLinkAtTheTemporaryRefIsReplaced) {
    stage("a.bin", "aaaa");
    const auto victim = dir.path() / "victim";
    write_text(victim, "precious");
    fsys::create_directories(repo / "refs");
    // Opening the temporary name for writing would follow this link and overwrite the victim with
    // the revision. The link must be replaced instead.
    fsys::create_symlink(victim, repo / "refs" / ".main.crvn-publish");
    ASSERT_TRUE(write_ownership_lock_blocking(repo, "{}"));
    ASSERT_TRUE(publish());
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_EQ(read_text(repo / "refs" / "main"), kRev);
}

TEST_F(Publish, InterruptedPublicationIsRepeated) {
    stage("a.bin", "aaaa");
    stage("b.bin", "bbb");
    // Planning also creates the snapshot folder, which the rename below relies on. It accepts the
    // repository without a lock because the folder does not exist yet.
    auto moves = publish_plan_blocking(staging, planned, repo, kRev);
    ASSERT_TRUE(moves) << moves.error();
    ASSERT_EQ(moves->size(), 2u);
    // The first rename happened, then the publication stopped.
    fsys::rename(staging / "a.bin", snapshot / "a.bin");
    // The repository exists by now, so the repeated run needs the lock. It finds a.bin at the
    // destination with its 4 bytes and moves just b.bin.
    ASSERT_TRUE(write_ownership_lock_blocking(repo, "{}"));
    ASSERT_TRUE(publish());
    EXPECT_EQ(read_text(snapshot / "a.bin"), "aaaa");
    EXPECT_EQ(read_text(snapshot / "b.bin"), "bbb");
    EXPECT_EQ(hf_repo_ref_revision(repo), kRev);
}

TEST_F(Publish, BlockingHalfReportsItsSteps) {
    stage("a.bin", "aaaa");
    auto moves = publish_plan_blocking(staging, planned, repo, kRev);
    ASSERT_TRUE(moves);
    // The plan was made while the file was there. Losing it before the move must be reported with
    // the step and the file name.
    fsys::remove(staging / "a.bin");
    auto vanished = publish_blocking_task(*moves, repo, kRev);
    ASSERT_FALSE(vanished);
    EXPECT_EQ(vanished.error(), "flush staged file a.bin: No such file or directory (os error 2)");

    // refs/main is a non-empty directory: the final rename fails and the
    // temporary ref does not stay behind.
    write_text(staging / "a.bin", "aaaa");
    // A file cannot be renamed over a directory, so the switch of refs/main fails after the model
    // files have been moved. The same move list can be used again because the first attempt moved
    // nothing.
    write_text(repo / "refs" / "main" / "x", "");
    auto blocked = publish_blocking_task(*moves, repo, kRev);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("publish refs/main: ")) << blocked.error();
    EXPECT_FALSE(fsys::exists(repo / "refs" / ".main.crvn-publish"));
    // The moved file is not taken back when the ref fails; a later run can find it in place.
    EXPECT_EQ(read_text(snapshot / "a.bin"), "aaaa");
}

}  // namespace
}  // namespace corvane::cache
