// Helpers of the cache copy tests: files with known content, a small tmpfs,
// and reading a tree back for comparison.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fixtures/temp_dir.h"
#include "fixtures/tree_listing.h"

namespace corvane::cache_test {

namespace stdfs = std::filesystem;
using corvane::test::TempDir;

// Bytes that differ at every offset, so a chunk written at the wrong place shows.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

inline void write_file(const stdfs::path& path, std::string_view content) {
    stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using corvane::test::tree_listing;

// A tmpfs of `megabytes` mounted on a fresh temp directory for the test's
// lifetime; needs root (as in CI), so tests skip without it.
class SmallTmpfs {
public:
    explicit SmallTmpfs(unsigned megabytes = 160) {
        if (::geteuid() != 0) return;
        const auto options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const stdfs::path& path() const { return dir_.path(); }

private:
    corvane::test::TempDir dir_;
    bool mounted_ = false;
};

#define CORVANE_REQUIRE_TMPFS(fs) \
    if (!(fs).mounted()) GTEST_SKIP() << "needs root to mount a tmpfs for the test"

}  // namespace corvane::cache_test
