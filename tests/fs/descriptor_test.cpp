#include "fs/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "fs/fd.h"

namespace corvane::fs {
namespace {

namespace stdfs = std::filesystem;
using corvane::test::TempDir;

void put(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Listing by descriptor: every name whatever the descriptor's offset, the
// descriptor left open, and a descriptor that is no directory an error;
// where a descriptor is, whatever link led to it.
TEST(DescriptorListing, NamesEveryTimeAndThePathTheKernelTracks) {
    TempDir dir;
    stdfs::create_directories(dir.path() / "real" / "sub");
    put(dir.path() / "real" / "a", "x");
    stdfs::create_directory_symlink("real", dir.path() / "link");
    UniqueFd fd(::open((dir.path() / "link").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    for (int round = 0; round < 2; ++round) {
        auto names = directory_entry_names_at(fd.get());
        ASSERT_TRUE(names) << names.error().text();
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"})) << "round " << round;
    }
    auto where = descriptor_path(fd.get());
    ASSERT_TRUE(where) << where.error().text();
    EXPECT_EQ(*where, stdfs::canonical(dir.path() / "real").string());

    UniqueFd file(::open((dir.path() / "real" / "a").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    auto refused = directory_entry_names_at(file.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ENOTDIR);
    EXPECT_FALSE(descriptor_path(-1));
}

}  // namespace
}  // namespace corvane::fs
