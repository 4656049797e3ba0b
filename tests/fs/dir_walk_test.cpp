/*
 * Exercises directory work done relative to an open descriptor: opening or creating components,
 * removing a tree, flushing one and hard-linking a file by name. Cases plant something under a
 * fresh base directory, call the function on a descriptor, then look at the result through
 * ordinary paths. A file kept outside the base is the witness: if a planted link were followed,
 * its content or its surroundings would change.
 */
#include "fs/dir_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "fixtures/temp_dir.h"
#include "fixtures/tree_listing.h"

namespace corvane::fs {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// A temporary directory with a base to work in and an outside that must stay untouched. Member
// order matters: base and outside are built from dir, and fd comes last so that it is closed
// before dir is destroyed.
struct Scene {
    TempDir dir;
    stdfs::path base = dir.path() / "base";
    stdfs::path outside = dir.path() / "outside";
    UniqueFd fd;
    Scene() {
        stdfs::create_directories(base);
        // Nothing else creates outside, so this relies on write_text making missing parent
        // directories.
        write_text(outside / "keep", "precious");
        auto opened = open_directory(base.string());
        // Googletest's fatal assertions cannot be used in a constructor, so a failed open is
        // recorded here and fd keeps its default value.
        EXPECT_TRUE(opened);
        if (opened) fd = std::move(*opened);
    }
};

// What sits at the component, and what each mode makes of it.
TEST(DirWalk, EachModeMeetsWhatSitsAtAComponent) {
    struct Case {
        const char* name;
        void (*plant)(const Scene&);
        int refused;  // errno of Refuse; Replace always ends with a real directory
    };
    const Case cases[] = {
        {"nothing", [](const Scene&) {}, 0},
        {"a real directory", [](const Scene& s) { stdfs::create_directories(s.base / "a"); }, 0},
        {"a link to a directory", [](const Scene& s) { stdfs::create_directory_symlink(s.outside, s.base / "a"); },
         ELOOP},
        {"a dangling link", [](const Scene& s) { stdfs::create_symlink(s.dir.path() / "none", s.base / "a"); },
         ELOOP},
        {"a file", [](const Scene& s) { write_text(s.base / "a", "f"); }, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Each mode gets its own scene, because the first call may create "a" and the second
            // would then meet a real directory instead of the planted entry.
            Scene s;
            c.plant(s);
            auto refused = open_directory_at(s.fd.get(), "a", true, NotADirectory::Refuse);
            EXPECT_EQ(refused ? 0 : refused.error().code(), c.refused);
        }
        Scene s;
        c.plant(s);
        auto made = open_directory_at(s.fd.get(), "a", true, NotADirectory::Replace);
        ASSERT_TRUE(made) << made.error().text();
        // Creating a child through the returned descriptor shows which directory it refers to: the
        // child must turn up under base/a and not in outside.
        ASSERT_EQ(::mkdirat(made->get(), "child", 0700), 0);
        // symlink_status does not follow links, so a link left at "a" would fail here even if it
        // led to a directory.
        EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(s.base / "a")));
        EXPECT_TRUE(stdfs::is_directory(s.base / "a" / "child"));
        EXPECT_EQ(test::tree_listing(s.outside), (std::map<std::string, std::string>{{"keep", "file:precious"}}));
    }
    Scene s;
    // The name must be one plain component. Create and Replace are both on, yet these names are
    // refused before they can lead elsewhere.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        auto refused = open_directory_at(s.fd.get(), bad, true, NotADirectory::Replace);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code(), EINVAL) << bad;
    }
    // With creation off, Replace does not bring a missing component into being, and no part of
    // "x/y" may be left behind.
    auto missing = open_directories_at(s.fd.get(), "x/y", false, NotADirectory::Replace);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_FALSE(stdfs::exists(s.base / "x"));
}

// The removal never follows a link inside the tree, and a path through the
// descriptor keeps naming the directory after its old path is taken over.
TEST(DirWalk, RemovalStaysInsideAndDescriptorPathsFollowTheDirectory) {
    Scene s;
    write_text(s.base / "tree" / "sub" / "f", "x");
    // Removal has to delete this link itself; descending through it would destroy outside/keep.
    stdfs::create_directory_symlink(s.outside, s.base / "tree" / "sub" / "out");
    ASSERT_TRUE(remove_tree_at(s.fd.get(), "tree"));
    EXPECT_FALSE(stdfs::exists(s.base / "tree"));
    EXPECT_EQ(read_text(s.outside / "keep"), "precious");
    ASSERT_TRUE(remove_tree_at(s.fd.get(), "tree")) << "an absent entry is success";

    auto opened = open_directories_at(s.fd.get(), "d/e", true, NotADirectory::Replace);
    ASSERT_TRUE(opened);
    // Built while the directory is still base/d/e. The descriptor in opened must stay open for as
    // long as this path is used.
    const std::string through = path_in_directory(opened->get(), "file");
    stdfs::rename(s.base / "d", s.dir.path() / "moved");
    // The old name now leads to outside, so a write that went by base/d/e would create outside/e,
    // which the last check of this part rules out.
    stdfs::create_directory_symlink(s.outside, s.base / "d");
    write_text(through, "landed");
    EXPECT_EQ(read_text(s.dir.path() / "moved" / "e" / "file"), "landed");
    EXPECT_FALSE(stdfs::exists(s.outside / "e"));

    ASSERT_TRUE(sync_tree((s.dir.path() / "moved").string()));
    auto gone = sync_tree((s.dir.path() / "none").string());
    ASSERT_FALSE(gone);
    // The failing directory is reported as ".", so the message prefix does not depend on the
    // temporary path.
    EXPECT_TRUE(gone.error().text().starts_with("flush .: ")) << gone.error().text();
}

// A file linked by its name: what sat at the source name when the link was
// made decides, and what sits at the destination is replaced, never written
// through, or refused.
TEST(DirWalk, ALinkByNameKeepsOnlyRegularFiles) {
    struct Case {
        const char* name;
        void (*plant)(const Scene&);  // "from/f" and whatever sits at "into/f"
        int refused;                  // 0: linked
    };
    const Case cases[] = {
        {"a regular file", [](const Scene& s) { write_text(s.base / "from" / "f", "12345"); }, 0},
        {"over an earlier copy", [](const Scene& s) {
             write_text(s.base / "from" / "f", "12345");
             write_text(s.base / "into" / "f", "old");
         }, 0},
        {"over a planted link", [](const Scene& s) {
             write_text(s.base / "from" / "f", "12345");
             stdfs::create_symlink(s.outside / "keep", s.base / "into" / "f");
         }, 0},
        {"a link swapped in at the source", [](const Scene& s) {
             stdfs::create_symlink(s.outside / "keep", s.base / "from" / "f");
         }, ELOOP},
        {"a FIFO swapped in at the source", [](const Scene& s) {
             // The kernel would hard-link a FIFO without complaint, so this refusal has to come
             // from a check of the file type.
             ASSERT_EQ(::mkfifo((s.base / "from" / "f").c_str(), 0600), 0);
         }, EINVAL},
        {"a directory swapped in at the source", [](const Scene& s) {
             stdfs::create_directories(s.base / "from" / "f");
         }, EPERM},
        {"a directory at the destination", [](const Scene& s) {
             write_text(s.base / "from" / "f", "12345");
             stdfs::create_directories(s.base / "into" / "f");
         }, EEXIST},
        {"nothing at the source", [](const Scene&) {}, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        stdfs::create_directories(s.base / "from");
        stdfs::create_directories(s.base / "into");
        c.plant(s);
        // Taken after planting and before the call, so a failed link can be compared with what
        // really sat there, including nothing at all.
        const auto before = stdfs::symlink_status(s.base / "into" / "f").type();
        auto from = open_directory((s.base / "from").string());
        auto into = open_directory((s.base / "into").string());
        ASSERT_TRUE(from && into);
        auto linked = link_listed_file_blocking(from->get(), into->get(), "f");
        EXPECT_EQ(linked ? 0 : linked.error().code(), c.refused) << (linked ? "" : linked.error().text());
        // Checked on success too: in the planted-link case, writing through the destination would
        // have overwritten this file.
        EXPECT_EQ(read_text(s.outside / "keep"), "precious");
        if (linked) {
            // The result is the size of the linked file, five bytes for "12345".
            EXPECT_EQ(*linked, 5u);
            // Equivalence means the same file on disk; a copy with equal content would fail.
            EXPECT_TRUE(stdfs::equivalent(s.base / "from" / "f", s.base / "into" / "f"));
        } else {
            // Nothing that was linked stays; what was there before is left.
            EXPECT_EQ(stdfs::symlink_status(s.base / "into" / "f").type(), before);
        }
    }

    // Hard links cannot cross file systems, and /dev/shm is usually a separate one. The table
    // above has already run when the test is skipped here.
    if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    TempDir shm("/dev/shm");
    write_text(shm.path() / "f", "x");
    Scene s;
    struct stat a {}, b{};
    ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(s.base.c_str(), &b), 0);
    // Equal device numbers mean there is no boundary to cross, so EXDEV could not occur.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temp directory is on /dev/shm";
    auto from = open_directory(shm.path().string());
    ASSERT_TRUE(from);
    auto across = link_listed_file_blocking(from->get(), s.fd.get(), "f");
    ASSERT_FALSE(across);
    EXPECT_EQ(across.error().code(), EXDEV);
}

}  // namespace
}  // namespace corvane::fs
