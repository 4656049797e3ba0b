/*
 * Exercises the on-disk layout of the model hub cache: folder names, refs that point at snapshots,
 * ownership locks beside the folders, size walks, purging and path validation. Each test builds a
 * small tree in a temp directory, calls the function and compares its result or the tree left
 * behind. The file system is the only state carried between calls, so the order of steps within a
 * test matters. Many cases plant links, to show where they are followed and where they are
 * replaced or ignored. The failed purge runs in a child process, since it needs a user who is not
 * root.
 */
#include "modules/cache/hub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/hub_builder.h"
#include "fixtures/temp_dir.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;
using test::write_text;
using test::read_text;

const std::string kRev40 = "0123456789abcdef0123456789abcdef01234567";
// The mixed case is deliberate: a revision is returned as it was written, not lowercased.
const std::string kRev64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

TEST(HubNames, FolderNameAndBack) {
    EXPECT_EQ(hf_repo_folder_name("meta-llama/Llama-3-8B"), "models--meta-llama--Llama-3-8B");
    EXPECT_EQ(hf_repo_id_from_hub_dir("models--meta-llama--Llama-3-8B"), "meta-llama/Llama-3-8B");
    // An id without an owner has no separator to turn back into a slash.
    EXPECT_EQ(hf_repo_id_from_hub_dir("models--gpt2"), "gpt2");
    // The prefix alone names no repository.
    EXPECT_EQ(hf_repo_id_from_hub_dir("models--"), std::nullopt);
    EXPECT_EQ(hf_repo_id_from_hub_dir("datasets--o--n"), std::nullopt);
    // One dash after "models" is not the prefix, even though a double dash follows later.
    EXPECT_EQ(hf_repo_id_from_hub_dir("models-o--n"), std::nullopt);

    EXPECT_EQ(hf_hub_dir("/cache"), fsys::path("/cache/hub"));
    EXPECT_EQ(cache_hub_repo_dir("/cache", "o/n"), fsys::path("/cache/hub/models--o--n"));
    EXPECT_EQ(ownership_lock_path("hub/models--o--n"), fsys::path("hub/models--o--n.crvn.lock"));
    // A path ending in a slash has an empty last component. Unless the slash is dropped first, the
    // lock would land inside the folder instead of beside it.
    EXPECT_EQ(ownership_lock_path("hub/models--o--n/"), fsys::path("hub/models--o--n.crvn.lock"));
}

TEST(HubRefs, CurrentRevisionTable) {
    // The refs are pairs of file name and content, and an empty revision means that none is found.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> refs;
        std::optional<std::string> revision;
    };
    const std::string b_rev(40, 'b');
    const std::string a_rev(40, 'a');
    // "main" is preferred, otherwise the bytewise first name counts, which is why "b" is written
    // before "a". After trimming, the content must be exactly 40 or 64 hex digits, so 39 and 41
    // both fail. The size bound applies to the raw file before trimming: 40 digits and 5000 blanks
    // are refused although they would trim to a valid revision, while a file of exactly the bound
    // is accepted.
    const std::vector<Case> cases = {
        {"main wins over a branch", {{"a-branch", a_rev}, {"main", kRev40}}, kRev40},
        {"bytewise first without main", {{"b", b_rev}, {"a", a_rev}}, a_rev},
        {"39 hex digits", {{"main", kRev40.substr(0, 39)}}, std::nullopt},
        {"a letter g", {{"main", "g" + kRev40.substr(1)}}, std::nullopt},
        {"64 digits with a newline", {{"main", kRev64 + "\n"}}, kRev64},
        {"surrounding blanks", {{"main", "  " + kRev40 + " \r\n"}}, kRev40},
        {"41 digits", {{"main", kRev40 + "0"}}, std::nullopt},
        {"empty ref", {{"main", ""}}, std::nullopt},
        {"longer than the ref bound", {{"main", kRev40 + std::string(5000, ' ')}}, std::nullopt},
        {"exactly the bound", {{"main", kRev40 + std::string(kRefFileMaxBytes - 40, '\n')}}, kRev40},
        {"binary junk", {{"main", std::string("\0\xff\x01", 3)}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps the refs of one from deciding the next.
        TempDir dir;
        const auto repo = dir.path() / "models--o--n";
        for (const auto& [name, content] : c.refs) write_text(repo / "refs" / name, content);
        EXPECT_EQ(hf_repo_ref_revision(repo), c.revision) << c.name;
    }
}

TEST(HubRefs, AbsentOrOddRefsGiveNoRevision) {
    TempDir dir;
    const auto repo = dir.path() / "models--o--n";
    // The steps below change one repository bit by bit, and each removes what the previous one put
    // in the way.
    EXPECT_EQ(hf_repo_ref_revision(repo), std::nullopt);  // no folder
    fsys::create_directories(repo);
    write_text(repo / "refs", kRev40);  // refs is a file
    EXPECT_EQ(hf_repo_ref_revision(repo), std::nullopt);
    fsys::remove(repo / "refs");
    fsys::create_directories(repo / "refs");
    EXPECT_EQ(hf_repo_ref_revision(repo), std::nullopt);  // no refs at all
    fsys::create_directories(repo / "refs" / "main");     // main is a directory
    EXPECT_EQ(hf_repo_ref_revision(repo), std::nullopt);
    fsys::remove(repo / "refs" / "main");
    // A FIFO planted as the ref must not stall the reader.
    ASSERT_EQ(::mkfifo((repo / "refs" / "main").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a
    // plain open would hang the test.
    EXPECT_EQ(hf_repo_ref_revision(repo), std::nullopt);
    fsys::remove(repo / "refs" / "main");
    // A ref that is a link to a regular file is read through it.
    write_text(dir.path() / "elsewhere", kRev40);
    // The file type therefore has to be judged on what the link leads to, not on the link.
    fsys::create_symlink(dir.path() / "elsewhere", repo / "refs" / "main");
    EXPECT_EQ(hf_repo_ref_revision(repo), kRev40);
}

TEST(HubRefs, SnapshotNeedsTheRevisionDirectory) {
    TempDir dir;
    const auto repo = dir.path() / "models--o--n";
    write_text(repo / "refs" / "main", kRev40);
    // The ref alone is not enough: it names a revision whose directory is missing.
    EXPECT_FALSE(hf_repo_has_snapshot(repo));
    write_text(repo / "snapshots" / kRev40, "not a directory");
    EXPECT_FALSE(hf_repo_has_snapshot(repo));
    fsys::remove(repo / "snapshots" / kRev40);
    // An empty directory is enough, so this check says nothing about whether the files are
    // complete.
    fsys::create_directories(repo / "snapshots" / kRev40);
    EXPECT_TRUE(hf_repo_has_snapshot(repo));
    EXPECT_FALSE(hf_repo_has_snapshot(dir.path() / "models--missing"));
}

TEST(HubOwnership, LockBesideTheFolder) {
    TempDir dir;
    const auto repo = dir.path() / "hub" / "models--o--n";
    fsys::create_directories(repo);
    EXPECT_FALSE(has_ownership_lock(repo));
    ASSERT_TRUE(write_ownership_lock_blocking(repo, ownership_lock_contents("o/n", kRev40, "node-1", "copy")));
    // The suffix is added to the folder's own name, which makes the lock a sibling. Deleting the
    // folder therefore leaves it behind, and it has to be removed separately.
    EXPECT_TRUE(fsys::is_regular_file(dir.path() / "hub" / "models--o--n.crvn.lock"));
    EXPECT_FALSE(fsys::exists(repo / ".crvn.lock"));
    EXPECT_TRUE(has_ownership_lock(repo));
    remove_ownership_lock(repo);
    EXPECT_FALSE(has_ownership_lock(repo));
    remove_ownership_lock(repo);  // absence is ignored
    EXPECT_FALSE(has_ownership_lock(repo));
}

TEST(HubOwnership, ContentsInDeclarationOrder) {
    // The lock text takes its time from the clock, so a reading on each side bounds the value
    // without fixing it.
    const auto before = unix_time_secs();
    const std::string text = ownership_lock_contents("o/n", std::nullopt, "node-1", "seed");
    const auto after = unix_time_secs();
    const auto value = boost::json::parse(text).as_object();
    const std::uint64_t staged = value.at("staged_at").to_number<std::uint64_t>();
    EXPECT_GE(staged, before);
    EXPECT_LE(staged, after);
    // Comparing the whole text pins the order of the keys, and shows that a missing revision is
    // written as null and not left out.
    EXPECT_EQ(text, R"({"repo":"o/n","revision":null,"node_id":"node-1","staged_at":)" + std::to_string(staged) +
                        R"(,"source":"seed","by":"corvane-worker"})");
    EXPECT_EQ(boost::json::parse(ownership_lock_contents("o/n", kRev40, "n", "import")).at("revision").as_string(),
              kRev40);
}

TEST(HubOwnership, PlantedLinkAtTheLockLeavesItsTargetUntouched) {
    TempDir dir;
    const auto repo = dir.path() / "hub" / "models--o--n";
    fsys::create_directories(repo);
    const auto victim = dir.path() / "victim";
    write_text(victim, "precious");
    fsys::create_symlink(victim, ownership_lock_path(repo));
    // The link must be replaced by a regular file; opening the path for writing would follow it
    // and overwrite the victim.
    ASSERT_TRUE(write_ownership_lock_blocking(repo, ownership_lock_contents("o/n", std::nullopt, "n", "copy")));
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_FALSE(fsys::is_symlink(ownership_lock_path(repo)));
    // Removal unlinks a planted link, never its target.
    fsys::remove(ownership_lock_path(repo));
    fsys::create_symlink(victim, ownership_lock_path(repo));
    remove_ownership_lock(repo);
    // symlink_status looks at the name itself, so a leftover link would show whatever its target
    // is.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(ownership_lock_path(repo))));
    EXPECT_EQ(read_text(victim), "precious");
}

TEST(HubSizes, CacheDirSizeStopsAtSevenLevelsAndSkipsLinks) {
    TempDir dir;
    fsys::path level = dir.path() / "root";
    // Level 1 is the root itself; a file of 2^k bytes on level k+1.
    for (int k = 0; k < 9; ++k) {
        // With sizes that are powers of two, the sum tells which levels were counted: 1 + 2 + 4 +
        // ... + 64 = 127 for seven levels, and an eighth would make it 255.
        write_text(level / "f", std::string(std::size_t{1} << k, 'x'));
        level /= "d";
    }
    // Large enough that following either link would show plainly in the sum.
    write_text(dir.path() / "outside", std::string(1000, 'x'));
    fsys::create_symlink(dir.path() / "outside", dir.path() / "root" / "link");
    fsys::create_directory_symlink(dir.path(), dir.path() / "root" / "dirlink");
    EXPECT_EQ(cache_dir_size_bytes(dir.path() / "root"), 127u);  // levels 1..7
    // A missing directory counts as empty and is no error.
    EXPECT_EQ(cache_dir_size_bytes(dir.path() / "missing"), 0u);
}

TEST(HubSizes, RecursiveSizeCountsEachBlobOnce) {
    TempDir dir;
    const auto repo = dir.path() / "models--o--n";
    const std::string blob(1 << 20, 'w');
    write_text(repo / "blobs" / "abc", blob);
    fsys::create_directories(repo / "snapshots" / kRev40);
    // The target is relative to the directory holding the link, so two steps up from the revision
    // lead to the repository folder.
    fsys::create_symlink("../../blobs/abc", repo / "snapshots" / kRev40 / "model.safetensors");
    // The walk meets the same content under blobs and through the snapshot link, and must add its
    // 1 MiB only once.
    EXPECT_EQ(dir_size_recursive(repo), std::uint64_t{1} << 20);
    // The older walk that ignores links agrees here.
    EXPECT_EQ(cache_dir_size_bytes(repo), std::uint64_t{1} << 20);
}

TEST(HubSizes, RecursiveSizeFollowsLinksOnlyInsideTheRootAndTerminatesOnCycles) {
    TempDir dir;
    const auto root = dir.path() / "root";
    write_text(root / "a", std::string(10, 'x'));
    write_text(root / "sub" / "b", std::string(20, 'x'));
    write_text(dir.path() / "outside" / "c", std::string(40, 'x'));
    // Links inside the root are followed; links to an ancestor and to the
    // root itself end the walk instead of looping.
    fsys::create_directory_symlink(root, root / "sub" / "up");
    // Resolved from root/sub, this leads back to root/sub itself.
    fsys::create_directory_symlink("../sub", root / "sub" / "again");
    fsys::create_symlink(root / "missing", root / "dangling");
    // Only "a" with 10 bytes and "sub/b" with 20 count; the dangling link adds nothing and is no
    // error.
    EXPECT_EQ(dir_size_recursive(root), 10u + 20u);
    // A hard link is the same file: counted once.
    ASSERT_EQ(::link((root / "a").c_str(), (root / "a2").c_str()), 0);
    EXPECT_EQ(dir_size_recursive(root), 30u);
    EXPECT_EQ(dir_size_recursive(dir.path() / "missing"), 0u);
    // A regular file given as the root measures 0, not its own size.
    EXPECT_EQ(dir_size_recursive(root / "a"), 0u);

    // Links that lead out of the root add nothing, whatever they reach: the
    // temp dir's parent holds every other test's files, "/" the host's.
    fsys::create_directory_symlink(dir.path() / "outside", root / "out");
    fsys::create_symlink(dir.path() / "outside" / "c", root / "c-link");
    fsys::create_directory_symlink(dir.path().parent_path(), root / "sub" / "grand");
    fsys::create_directory_symlink("/", root / "slash");
    EXPECT_EQ(dir_size_recursive(root), 30u);
    // A root reached through a link is the directory it resolves to.
    fsys::create_directory_symlink(root, dir.path() / "root-link");
    EXPECT_EQ(dir_size_recursive(dir.path() / "root-link"), 30u);
    // Measured from the temp dir, the same links lead inside again.
    EXPECT_EQ(dir_size_recursive(dir.path()), 70u);
}

TEST(HubPurge, RemovesFolderThenItsLock) {
    TempDir dir;
    const auto repo = dir.path() / "hub" / "models--o--n";
    write_text(repo / "blobs" / "x", std::string(300, 'x'));
    ASSERT_TRUE(write_ownership_lock_blocking(repo, "{}"));
    // Starting at 5 shows that the purge adds to the caller's counter instead of overwriting it: 5
    // + 300 = 305. The two bytes of the lock file are not counted.
    std::uint64_t freed = 5;
    auto purged = purge_repo_dir(repo, freed);
    ASSERT_TRUE(purged.has_value()) << purged.error();
    EXPECT_TRUE(*purged);
    EXPECT_EQ(freed, 305u);
    EXPECT_FALSE(fsys::exists(repo));
    EXPECT_FALSE(has_ownership_lock(repo));

    // Nothing there, or a link to a directory: nothing removed.
    auto again = purge_repo_dir(repo, freed);
    ASSERT_TRUE(again.has_value());
    // Nothing to remove is a success holding false, which callers can tell from a failed removal.
    EXPECT_FALSE(*again);
    write_text(dir.path() / "elsewhere" / "keep", "k");
    // The link sits at the repository's own name, so following it would delete someone else's
    // tree.
    fsys::create_directory_symlink(dir.path() / "elsewhere", repo);
    auto linked = purge_repo_dir(repo, freed);
    ASSERT_TRUE(linked.has_value());
    EXPECT_FALSE(*linked);
    EXPECT_TRUE(fsys::exists(dir.path() / "elsewhere" / "keep"));
    EXPECT_EQ(freed, 305u);
}

// A read-only folder stops the removal, after its bytes were counted. Root
// removes read-only trees, so as root the case runs in a child that has
// become nobody, in a scratch directory nobody can write.
void expect_failed_removal_reported() {
    TempDir dir;
    const auto repo = dir.path() / "hub" / "models--o--n";
    write_text(repo / "sub" / "x", std::string(7, 'x'));
    // Without write permission on the directory its file cannot be unlinked, while read and
    // execute still let the size walk find the 7 bytes.
    fsys::permissions(repo / "sub", fsys::perms::owner_read | fsys::perms::owner_exec);
    std::uint64_t freed = 0;
    auto purged = purge_repo_dir(repo, freed);
    // Write permission comes back before either exit, so the tree can be removed afterwards.
    fsys::permissions(repo / "sub", fsys::perms::owner_all);
    // All three must hold: the purge failed, the error carries its prefix, and the bytes were
    // counted before the removal was tried.
    if (purged.has_value() || !purged.error().starts_with("purge_delete_failed: ") || freed != 7u) {
        std::fprintf(stderr, "purged: %s, freed %llu\n", purged ? "yes" : purged.error().c_str(),
                     static_cast<unsigned long long>(freed));
        std::exit(1);
    }
    // The parent judges this process by its exit status, so the function ends it instead of
    // returning: 0 is the expected outcome, 1 a wrong one, and the caller below uses 2 when it
    // cannot change user.
    std::exit(0);
}

void expect_failed_removal_reported_as_nobody() {
    // The group has to change first, because a process that has given up root may no longer change
    // it. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        std::fprintf(stderr, "cannot drop to nobody\n");
        std::exit(2);
    }
    expect_failed_removal_reported();
}

TEST(HubPurge, FailedRemovalIsReportedAfterCounting) {
    // In this style the child starts the test binary again and runs this test up to the exit
    // check, instead of continuing in a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (::geteuid() != 0) {
        EXPECT_EXIT(expect_failed_removal_reported(), testing::ExitedWithCode(0), "");
        return;
    }
    test::ScopedTmpdir scratch;
    TempDir home;
    // The child creates its temp dir only after it has changed user, so the directory that TMPDIR
    // names has to belong to that user.
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    ::setenv("TMPDIR", home.path().c_str(), 1);
    EXPECT_EXIT(expect_failed_removal_reported_as_nobody(), testing::ExitedWithCode(0), "");
}

TEST(HubPaths, CanonicalRelativePathTable) {
    const std::string label = "published model file path";
    const std::string refusal = "invalid published model file path: expected a canonical relative path";
    // Dots are refused only when they make up a whole component, so "..a", "b.." and ".hidden"
    // pass.
    for (std::string_view ok : {"a/b.safetensors", "a", "a/b/c", "..a/b..", ".hidden"})
        EXPECT_TRUE(validate_canonical_relative_path(ok, label).has_value()) << ok;
    // The last entry gives its length explicitly, as the view would otherwise end at the NUL byte
    // and hold just "a".
    for (std::string_view bad :
         {std::string_view(""), std::string_view("/a"), std::string_view("a//b"), std::string_view("a/./b"),
          std::string_view("a/../b"), std::string_view("a\\b"), std::string_view("a/"), std::string_view("."),
          std::string_view(".."), std::string_view("../x"), std::string_view("a\0b", 3)}) {
        auto r = validate_canonical_relative_path(bad, label);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), refusal);
    }
    // The label goes into the message as given, so each caller's error names its own field.
    EXPECT_EQ(validate_canonical_relative_path("", "dataSubdir").error(),
              "invalid dataSubdir: expected a canonical relative path");
}

// The shared test builder writes what the cache code reads as a complete,
// manifest-matching repository.
TEST(HubBuilder, WritesACompleteRepositoryMatchingItsManifest) {
    test::TempDir root;
    auto repo = test::write_hub_repo(root.path(), "org/model", "0123456789abcdef0123456789abcdef01234567",
                                     test::small_model_files());
    // Other tests can build on this repository only if the cache's own readers accept it: the ref
    // resolves, the snapshot directory exists and the manifest is consistent.
    EXPECT_TRUE(hf_repo_has_snapshot(repo.folder));
    EXPECT_EQ(hf_repo_ref_revision(repo.folder),
              std::optional<std::string>("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_TRUE(weights::weights_manifest_is_consistent(repo.manifest));
    ASSERT_EQ(repo.manifest.files.size(), 3u);
    // file_size follows links, so this measures the content whether or not the snapshot entry is
    // one.
    EXPECT_EQ(std::filesystem::file_size(repo.snapshot / "weights" / "model.safetensors"), 3u * 1024 * 1024 + 7);
}

TEST(SharedSettings, HubPathsAndFnv) {
    EXPECT_EQ(hf_repo_folder_name("meta-llama/Llama-3-8B"), "models--meta-llama--Llama-3-8B");
    // This path is relative to the cache root, unlike the one from cache_hub_repo_dir.
    EXPECT_EQ(hub_snapshot_path("org/m", "abc", "config.json"), "hub/models--org--m/snapshots/abc/config.json");
    // With no input bytes, FNV-1a returns its starting value unchanged.
    EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
}

}  // namespace
}  // namespace corvane::cache
