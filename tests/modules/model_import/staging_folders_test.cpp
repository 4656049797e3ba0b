// Every file of a folder is created through the folder's descriptor, so that
// descriptor has to be the folder that was made safe, however the staging's
// paths are changed in between.
#include "modules/model_import/staging_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace corvane::model_import {
namespace {

namespace stdfs = std::filesystem;

// Creates `name` in the folder open as `dir`; whether it worked.
bool create_in(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(StagingFolders, EachFolderIsTheOneMadeSafeAndALinkSwappedInAboveItIsNotFollowed) {
    test::TempDir tmp;
    const auto staging = tmp.path() / "staging";
    const auto victim = tmp.path() / "victim";
    stdfs::create_directories(victim / "B");
    StagingFolders folders(staging);

    // A root-level file, then a nested one: each in its own folder.
    ASSERT_TRUE(folders.folder_of("top.json"));
    auto top = folders.fd();
    ASSERT_TRUE(top) << top.error().text();
    EXPECT_TRUE(create_in(*top, "top.json"));
    EXPECT_TRUE(stdfs::is_regular_file(staging / "top.json"));

    auto folder = folders.folder_of("A/B/x.bin");
    ASSERT_TRUE(folder);
    EXPECT_EQ(**folder, staging / "A" / "B");
    // Swapped after the folder was made safe and before it is opened.
    stdfs::rename(staging / "A", tmp.path() / "A.moved");
    stdfs::create_symlink(victim, staging / "A");
    auto swapped = folders.fd();
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().code(), ELOOP);
    EXPECT_TRUE(stdfs::is_empty(victim / "B"));

    // Made safe again, the link is replaced by a real folder.
    ASSERT_TRUE(folders.folder_of("other.json"));
    ASSERT_TRUE(folders.folder_of("A/B/x.bin"));
    auto mended = folders.fd();
    ASSERT_TRUE(mended) << mended.error().text();
    EXPECT_TRUE(create_in(*mended, "x.bin"));
    EXPECT_FALSE(stdfs::is_symlink(staging / "A"));
    EXPECT_TRUE(stdfs::is_regular_file(staging / "A" / "B" / "x.bin"));
    EXPECT_TRUE(stdfs::is_empty(victim / "B"));

    // Once opened, the folder's descriptor stays the folder that was checked.
    stdfs::rename(staging / "A", tmp.path() / "A.again");
    stdfs::create_symlink(victim, staging / "A");
    ASSERT_TRUE(folders.folder_of("A/B/z.bin"));  // same folder: not checked again
    auto kept = folders.fd();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(create_in(*kept, "z.bin"));
    EXPECT_TRUE(stdfs::is_regular_file(tmp.path() / "A.again" / "B" / "z.bin"));
    EXPECT_TRUE(stdfs::is_empty(victim / "B"));
}

}  // namespace
}  // namespace corvane::model_import
