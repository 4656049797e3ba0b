/*
 * Lays out small hub trees in temporary directories and checks what the shared-origin functions
 * display, probe and list for them. Most listing tests start from make_repo, add files or links
 * under the snapshot, then go through list. A listing has two layers: the outer expected carries
 * an error, and the inner optional is empty when there is no snapshot. The tests therefore assert
 * both before touching files.
 */
#include "fixtures/hub_names.h"
#include "modules/cache/origin/shared_origin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"

namespace corvane::cache::origin {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;
using test::write_text;

using corvane::test::kRev;

// hub/models--org--m with refs/main naming kRev and an empty snapshot.
fsys::path make_repo(const fsys::path& origin_root) {
    const fsys::path repo = origin_root / "hub" / "models--org--m";
    // The ref ends in a newline while the snapshot directory is named by kRev alone, so the tests
    // built on this tree also need the listing to drop the newline.
    write_text(repo / "refs" / "main", kRev + "\n");
    fsys::create_directories(repo / "snapshots" / kRev);
    fsys::create_directories(repo / "blobs");
    return repo;
}

// The id org/m is the one that make_repo's directory models--org--m stands for; the two must
// change together.
std::expected<std::optional<OriginSnapshot>, std::string> list(const fsys::path& root) {
    return test::run(shared_origin_list_snapshots(manifest::PathOrigin{root.string()}, "org/m"));
}

// "nothing": listed without error, and no snapshot.
bool lists_nothing(const fsys::path& root) {
    auto listed = list(root);
    return listed && !*listed;
}

TEST(SharedOriginDisplay, PathUnchangedAndNfsUrlTrimmed) {
    EXPECT_EQ(shared_origin_display(manifest::PathOrigin{"/mnt/origin/"}), "/mnt/origin/");
    // The export and the subpath both carry slashes at their ends: /data/ and /models/ must join
    // as /data/models, with one slash between and none trailing. A path origin keeps its trailing
    // slash.
    manifest::NfsOrigin nfs{"h", "/data/", std::string("/models/"), {}, {}, {}, {}};
    EXPECT_EQ(shared_origin_display(nfs), "nfs://h/data/models");
    nfs.subpath.reset();
    EXPECT_EQ(shared_origin_display(nfs), "nfs://h/data");
}

TEST(SharedOriginProbe, MountedPathStates) {
    TempDir dir;
    EXPECT_TRUE(test::run(shared_origin_probe(manifest::PathOrigin{dir.path().string()})));

    const auto missing = (dir.path() / "absent").string();
    auto absent = test::run(shared_origin_probe(manifest::PathOrigin{missing}));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "shared origin not mounted at " + missing);

    write_text(dir.path() / "file", "x");
    // A regular file exists, so the answer is not the unmounted message but the error of reading
    // it as a directory.
    auto not_dir = test::run(shared_origin_probe(manifest::PathOrigin{(dir.path() / "file").string()}));
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(),
              "shared origin not readable: " + (dir.path() / "file").string() + " (Not a directory (os error 20))");
}

TEST(SharedOriginList, AbsentPartsAreNothing) {
    TempDir dir;
    EXPECT_TRUE(lists_nothing(dir.path())) << "no hub";
    // Each step adds one more part of the tree. A snapshot directory without a ref comes first, to
    // show that it is not picked up by itself.
    fsys::create_directories(dir.path() / "hub" / "models--org--m" / "snapshots" / kRev);
    EXPECT_TRUE(lists_nothing(dir.path())) << "no refs";
    write_text(dir.path() / "hub" / "models--org--m" / "refs" / "main", "not-a-revision");
    EXPECT_TRUE(lists_nothing(dir.path())) << "garbled ref";
    // Swapping the first four characters keeps the length of kRev, so this ref is well formed yet
    // names a directory that was not made. It relies on kRev not starting with ffff itself.
    write_text(dir.path() / "hub" / "models--org--m" / "refs" / "main", "ffff" + kRev.substr(4));
    EXPECT_TRUE(lists_nothing(dir.path())) << "no snapshot of that revision";
}

TEST(SharedOriginList, RefusesRepoIdsThatAreNotPlainRelativeNames) {
    TempDir dir;
    // The explicit length 3 keeps the NUL byte in the id; built from the literal alone the string
    // would stop at "a", which is a plain name.
    for (const std::string& id : std::vector<std::string>{"../etc", "/abs", std::string("a\0b", 3), ""}) {
        // This root has no hub, which for a valid id means an empty answer, so the error shows
        // that the id itself was refused.
        auto listed = test::run(shared_origin_list_snapshots(manifest::PathOrigin{dir.path().string()}, id));
        ASSERT_FALSE(listed) << id;
        EXPECT_EQ(listed.error(), "invalid repo id: expected a canonical relative path");
    }
}

TEST(SharedOriginList, ListsFilesFollowingBlobLinksAndLeavesOutDanglingOnes) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path snap = repo / "snapshots" / kRev;
    write_text(repo / "blobs" / "aaaa", "twelve bytes");
    // The target is resolved from the snapshot directory, two levels below the repository. The
    // expected size is the blob's 12 bytes, not the 16 characters of the link text.
    fsys::create_symlink("../../blobs/aaaa", snap / "model.safetensors");
    write_text(snap / "sub" / "config.json", "{}");
    fsys::create_symlink("../../blobs/missing", snap / "dangling");

    auto listed = list(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->revision, kRev);
    std::vector<OriginSnapshotFile> files = (*listed)->files;
    // Directory order is unspecified, so the files are sorted before comparing.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(files, (std::vector<OriginSnapshotFile>{{"model.safetensors", 12}, {"sub/config.json", 2}}));
    EXPECT_EQ((*listed)->total, 14u);
}

TEST(SharedOriginList, LinkToAnAncestorDoesNotLoop) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path snap = repo / "snapshots" / kRev;
    write_text(snap / "a" / "f", "1");
    // From a, ".." is the snapshot itself, as is "." for self. Following either would list a/f
    // again as a/up/a/f or self/a/f, and so on without end.
    fsys::create_directory_symlink("..", snap / "a" / "up");
    fsys::create_directory_symlink(".", snap / "self");

    auto listed = list(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->files, (std::vector<OriginSnapshotFile>{{"a/f", 1}}));
}

TEST(SharedOriginList, DirectoryReachedTwiceIsListedUnderBothPaths) {
    // Whichever of the link and the real directory is read first, the other
    // path must not lose its files.
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path snap = repo / "snapshots" / kRev;
    write_text(snap / "real" / "f", "1");
    // Unlike a link to an ancestor, alias points at a sibling, so following it cannot loop.
    fsys::create_directory_symlink("real", snap / "alias");

    auto listed = list(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    std::vector<OriginSnapshotFile> files = (*listed)->files;
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(files, (std::vector<OriginSnapshotFile>{{"alias/f", 1}, {"real/f", 1}}));
}

TEST(SharedOriginList, LinksFanningIntoDirectoriesAreFollowedOnceEach) {
    // d1..d8 side by side, each holding one file and three links to the next:
    // following every link would list 3^7 copies of d8's file.
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path snap = repo / "snapshots" / kRev;
    constexpr int kLevels = 8;
    for (int i = 1; i <= kLevels; ++i) {
        write_text(snap / fmt::format("d{}", i) / "f", "1");
        if (i == kLevels) continue;
        for (const char* link : {"x", "y", "z"})
            fsys::create_directory_symlink(fmt::format("../d{}", i + 1), snap / fmt::format("d{}", i) / link);
    }

    auto listed = list(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    // Every real file, and d2..d8 once more each through one of the links.
    std::size_t real = 0;
    // A direct path such as d1/f has four characters, while one through a link, such as d1/x/f,
    // has at least six. This holds while kLevels is a single digit.
    for (const auto& file : (*listed)->files)
        if (file.path.size() == 4) ++real;
    EXPECT_EQ(real, std::size_t{kLevels});
    // Eight direct paths and seven linked ones make 15; no link leads to d1.
    EXPECT_EQ((*listed)->files.size(), std::size_t{2 * kLevels - 1});
}

TEST(SharedOriginList, EntriesResolvingOutsideTheRepositoryAreLeftOut) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path snap = repo / "snapshots" / kRev;
    write_text(dir.path() / "host-secret", "secret");
    fsys::create_directories(dir.path() / "host-dir");
    write_text(dir.path() / "host-dir" / "inside", "x");
    fsys::create_symlink(dir.path() / "host-secret", snap / "absolute");
    // The four steps up pass snapshots, the repository and hub to reach the temporary root, so the
    // target does exist and is left out for its place, not as a dangling link.
    fsys::create_symlink("../../../../host-secret", snap / "relative");
    fsys::create_directory_symlink(dir.path() / "host-dir", snap / "dir-link");
    write_text(snap / "kept", "ok");

    auto listed = list(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->files, (std::vector<OriginSnapshotFile>{{"kept", 2}}));
}

TEST(SharedOriginList, SnapshotDirectoryLinkedOutsideTheRepositoryFails) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    write_text(dir.path() / "host" / "passwd", "root:x:0:0");
    // The link needs this name free, and remove works here because make_repo leaves the directory
    // empty.
    fsys::remove(repo / "snapshots" / kRev);
    fsys::create_directory_symlink(dir.path() / "host", repo / "snapshots" / kRev);
    auto listed = list(dir.path());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "list origin snapshot: snapshot directory resolves outside the repository");
}

TEST(SharedOriginList, DepthSixteenListsAndSeventeenFails) {
    for (int levels : {16, 17}) {
        TempDir dir;
        const fsys::path repo = make_repo(dir.path());
        fsys::path deep = repo / "snapshots" / kRev;
        std::string rel;
        for (int i = 0; i < levels; ++i) {
            deep /= "d";
            rel += "d/";
        }
        // The limit counts directories below the snapshot, not the file: with 16 levels the path
        // of f has 17 components and is still listed.
        write_text(deep / "f", "1");
        auto listed = list(dir.path());
        if (levels == 16) {
            ASSERT_TRUE(listed) << listed.error();
            ASSERT_TRUE(*listed);
            EXPECT_EQ((*listed)->files, (std::vector<OriginSnapshotFile>{{rel + "f", 1}}));
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), "list origin snapshot: snapshot tree too deep");
        }
    }
}

TEST(SharedOriginWalk, UnlistableDirectoryIsTheSystemError) {
    TempDir dir;
    std::vector<OriginSnapshotFile> out;
    const fsys::path missing = dir.path() / "snapshots" / kRev;
    // The walk is called directly because list answers a missing snapshot with nothing instead of
    // an error. Its message lacks the "list origin snapshot: " prefix seen in list's errors.
    auto walked = origin_local_snapshot_walk(dir.path(), missing, missing, out);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error(), "No such file or directory (os error 2)");
}

TEST(SharedOriginList, NonUtf8NamesAreReplacedInPaths) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    // The byte 0xFF cannot occur in UTF-8, so the listed path has U+FFFD, three bytes long, in its
    // place. The size 3 is that of the content.
    write_text(repo / "snapshots" / kRev / "bad\xff", "abc");
    auto listed = list(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->files, (std::vector<OriginSnapshotFile>{{"bad\xEF\xBF\xBD", 3}}));
}

}  // namespace
}  // namespace corvane::cache::origin
