// Striped reads against nfs-ganesha: what lands in the partial file, byte
// for byte, for empty, short, resumed and larger ranges.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/striped_read.h"

namespace corvane::cache::origin {
namespace {

namespace fsys = std::filesystem;
namespace onfs = corvane::cache::origin::nfs;
using test::NfsGanesha;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::uint64_t kOneMiB = 1048576;

// Served and striped_copy both use these settings, so the handle looked up belongs to the export
// that is read.
manifest::NfsOrigin striped_settings() {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    return s;
}

// The standard fixes mt19937_64's sequence for a given seed, so equal arguments give equal bytes
// in each run and a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        // One draw fills eight bytes, lowest first. The second bound cuts the last draw short:
        // with n = 11, the round at i = 8 takes three bytes and stops.
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

// The export with one file in it, and that file's handle.
struct Served {
    NfsGanesha server;
    std::string content;
    onfs::FileHandle handle;

    // Failures throw because gtest's fatal assertions can't stand in a constructor. The file is
    // written from content, since bytes has been moved from by then.
    Served(std::string name, std::string bytes) : content(std::move(bytes)) {
        ::chmod(server.export_dir().c_str(), 0755);
        write_text(server.export_dir() / name, content);
        auto origin = test::run(onfs::nfs_origin_connect(striped_settings()));
        if (!origin) throw std::runtime_error(origin.error());
        auto found = test::run(onfs::nfs_origin_lookup(*origin, origin->root_handle(), name));
        if (!found || !*found) throw std::runtime_error("lookup failed");
        handle = (*found)->handle;
        // The handle outlives the connection that found it: striped_copy passes on the handle and
        // the settings, never this origin.
        test::run(onfs::nfs_origin_close(std::move(*origin)));
    }
};

struct Copy {
    std::expected<void, std::string> result;
    // One entry for each call, holding the bytes of that call and not a running total.
    std::vector<std::uint64_t> progress;
};

// Reads the half-open range from start to end and waits for the outcome. The wait matters because
// the progress callback writes into the local copy by reference; the mutex covers calls arriving
// on a runtime thread.
Copy striped_copy(const Served& served, std::uint64_t start, std::uint64_t end, const fsys::path& partial,
                  std::shared_ptr<bandwidth::BandwidthLimiter> limiter = nullptr) {
    Copy copy;
    auto mutex = std::make_shared<std::mutex>();
    auto progress = [&copy, mutex](std::uint64_t n) {
        std::lock_guard lock(*mutex);
        copy.progress.push_back(n);
    };
    copy.result = test::run(onfs::nfs_striped_read_file(striped_settings(), served.handle, start, end, partial, "file",
                                                        std::move(limiter), progress, {}));
    return copy;
}

TEST(StripedReadGanesha, EmptyRangeFromZeroTruncatesAndSucceeds) {
    Served served("file", "abc");
    TempDir dir;
    const fsys::path partial = dir.path() / "partial";
    write_text(partial, "left over from an earlier attempt");
    const Copy copy = striped_copy(served, 0, 0, partial);
    ASSERT_TRUE(copy.result) << copy.result.error();
    EXPECT_TRUE(copy.progress.empty());
    EXPECT_EQ(read_text(partial), "");

    // A missing partial file is created.
    const Copy fresh = striped_copy(served, 0, 0, dir.path() / "new");
    ASSERT_TRUE(fresh.result) << fresh.result.error();
    EXPECT_TRUE(fsys::exists(dir.path() / "new"));
}

TEST(StripedReadGanesha, CopiesThreeStripesOfTwoAndAHalfMebibytes) {
    Served served("model.bin", random_bytes(5 * kOneMiB / 2, 1));
    TempDir dir;
    const fsys::path partial = dir.path() / "partial";
    // A longer stale partial file is cut, not overlaid.
    write_text(partial, std::string(4 * kOneMiB, 'x'));
    const Copy copy = striped_copy(served, 0, served.content.size(), partial);
    ASSERT_TRUE(copy.result) << copy.result.error();
    // 5/2 MiB is 2,621,440 bytes: two full stripes and one of 524,288. The short one must come
    // last even if its reader finishes first.
    EXPECT_EQ(copy.progress, (std::vector<std::uint64_t>{kOneMiB, kOneMiB, kOneMiB / 2}));
    EXPECT_EQ(sha256_hex(read_text(partial)), sha256_hex(served.content));
}

TEST(StripedReadGanesha, ResumeAtThePartialLengthKeepsTheEarlierBytes) {
    Served served("model.bin", random_bytes(3 * kOneMiB + 11, 2));
    TempDir dir;
    const fsys::path partial = dir.path() / "partial";
    // Bytes that differ from the origin's show that the prefix is never
    // rewritten.
    const std::string earlier(kOneMiB + 5, 'E');
    write_text(partial, earlier);
    const Copy copy = striped_copy(served, earlier.size(), served.content.size(), partial);
    ASSERT_TRUE(copy.result) << copy.result.error();
    // Stripes are cut from the resume offset, not from the file's MiB boundaries: (3 MiB + 11) -
    // (1 MiB + 5) leaves 2 MiB + 6, hence two full stripes and one of 6 bytes.
    EXPECT_EQ(copy.progress, (std::vector<std::uint64_t>{kOneMiB, kOneMiB, 6}));
    EXPECT_EQ(read_text(partial), earlier + served.content.substr(earlier.size()));
}

TEST(StripedReadGanesha, ResumeFromAnotherLengthThanThePartialFilesIsRefused) {
    Served served("model.bin", random_bytes(2 * kOneMiB, 3));
    TempDir dir;
    const fsys::path partial = dir.path() / "partial";
    write_text(partial, std::string(10, 'p'));
    // One start lies past the ten bytes held, where writing would leave a gap; the other lies
    // inside them, where it would overwrite some.
    for (std::uint64_t start : {100ull, 5ull}) {
        const Copy copy = striped_copy(served, start, served.content.size(), partial);
        ASSERT_FALSE(copy.result);
        EXPECT_EQ(copy.result.error(), "open partial file: holds 10 bytes, resume expected " + std::to_string(start));
        EXPECT_EQ(read_text(partial), std::string(10, 'p'));
    }
    // A resume without a partial file at all is refused the same way.
    const Copy missing = striped_copy(served, 100, served.content.size(), dir.path() / "absent");
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error(), "open partial file: holds 0 bytes, resume expected 100");
    EXPECT_FALSE(fsys::exists(dir.path() / "absent"));
}

TEST(StripedReadGanesha, LargerFileArrivesWholeWithWhateverReadersTheRampChose) {
    Served served("large.bin", random_bytes(72 * kOneMiB + 3, 4));
    TempDir dir;
    const fsys::path partial = dir.path() / "partial";
    // A limiter without a limit paces nothing and caps nothing.
    const Copy copy = striped_copy(served, 0, served.content.size(), partial, bandwidth::bandwidth_limiter_new(0));
    ASSERT_TRUE(copy.result) << copy.result.error();
    // 72 MiB + 3 bytes make 72 full stripes and one of 3 bytes. The number of readers depends on
    // measured speed, so the test checks just what holds for any fan-out.
    EXPECT_EQ(copy.progress.size(), 73u);
    EXPECT_EQ(sha256_hex(read_text(partial)), sha256_hex(served.content));
}

TEST(StripedReadGanesha, ReadPastTheOriginFileFailsAndKeepsWholeStripes) {
    Served served("short.bin", random_bytes(kOneMiB + 100, 5));
    TempDir dir;
    const fsys::path partial = dir.path() / "partial";
    // The plan has three stripes, but the origin ends 100 bytes into the second, which therefore
    // can't be filled.
    const Copy copy = striped_copy(served, 0, 3 * kOneMiB, partial);
    ASSERT_FALSE(copy.result);
    EXPECT_EQ(copy.result.error(), "origin file ended before the planned size");
    // Only stripe 0 can have been written, and only whole.
    const std::string written = read_text(partial);
    // Whether stripe 0 reached the file before the failure ended the read depends on timing, so
    // both outcomes pass; the 100 bytes that exist of stripe 1 must not appear.
    EXPECT_TRUE(written.empty() || written == served.content.substr(0, kOneMiB)) << written.size();
}

}  // namespace
}  // namespace corvane::cache::origin
