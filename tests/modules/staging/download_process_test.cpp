// Downloads at full size and across process boundaries: a 1 GiB file over
// eight connections, the driver killed with SIGKILL and run again, a file
// system that fills up, and a real nginx as the source.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/patterned_bytes.h"
#include "fixtures/nginx.h"
#include "fixtures/range_server.h"
#include "fixtures/runtime.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "modules/staging/chunked_download.h"
#include "modules/staging/chunked_plan.h"

namespace corvane::staging {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1ull << 20;
// The download under test runs as a process of its own, so that SIGKILL ends the download and
// leaves the test and its server running.
constexpr const char* kDriver = CORVANE_DOWNLOAD_DRIVER_PATH;

using test::patterned_bytes;

// Both ends are inclusive, as in an HTTP Range header, while the parts of a record end one past
// their last byte.
struct AskedRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// Skips the first `from` requests, which belong to an earlier run. A request without a Range
// header fails the test but does not stop the collection.
std::vector<AskedRange> asked_ranges(const std::vector<test::RangeServerRequest>& requests, std::size_t from) {
    std::vector<AskedRange> out;
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto range = requests[i].header("range");
        EXPECT_TRUE(range) << "request " << i << " asks for the whole file";
        if (!range) continue;
        AskedRange r;
        // Both numbers must be there: an open range such as "bytes=5-" converts only one and fails
        // the check.
        EXPECT_EQ(std::sscanf(range->c_str(), "bytes=%lu-%lu", &r.first, &r.last), 2) << *range;
        out.push_back(r);
    }
    return out;
}

// The tool prints 64 hex digits before the file name. A run that prints nothing gives an empty
// string, which no digest equals.
std::string sha256sum_of(const std::filesystem::path& path) {
    auto r = test::run_process({"/usr/bin/sha256sum", path.string()}, {.timeout = 120s});
    return r.out.substr(0, 64);
}

// Tells whether a path still names the same file, which its name and content cannot show. 0 means
// that stat failed.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until the server has written nothing more for a moment, so that
// bytes still leaving for a killed client are counted with its run.
std::uint64_t settled_bytes(const test::RangeServer& server) {
    // Call this once the client has ended: while a download keeps sending, each 300 ms window sees
    // a new count and the loop goes on.
    std::uint64_t seen = server.body_bytes_sent();
    for (;;) {
        std::this_thread::sleep_for(300ms);
        const std::uint64_t now = server.body_bytes_sent();
        if (now == seen) return now;
        seen = now;
    }
}

// A RAM file system when it has room for `bytes` and some to spare, else the
// temp directory: a large test file on a nearly full disk fails for reasons
// of the host, not of the code.
std::filesystem::path roomy_parent(std::uint64_t bytes) {
    struct statvfs fs {};
    // f_bavail counts blocks of f_frsize bytes, hence the product, widened to 64 bits first. For 1
    // GiB, more than 2 GiB must be free.
    if (::statvfs("/dev/shm", &fs) == 0 && static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize > 2 * bytes)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

TEST(DownloadAtScale, OneGibOverEightConnectionsHashesWhileItArrives) {
    const std::uint64_t size = 1024 * MiB;
    test::TempDir dir(roomy_parent(size));
    test::RangeServer server;
    std::string content = patterned_bytes(size);
    server.add_file("/big", std::move(content));
    auto counters = std::make_shared<DownloadCounters>();
    const auto dest = dir.path() / "big";
    auto got = test::run(download_chunked({.destination = dest,
                                           .url = server.url("/big"),
                                           .planned_size = size,
                                           .client = http::TransferClient::create({}),
                                           .gate = std::make_shared<ConnectionGate>(8),
                                           .counters = counters}));
    ASSERT_TRUE(got) << got.error().to_string();
    // The result has two layers, an error or a value, and the value may itself be empty. Both must
    // be checked before **got is read.
    ASSERT_TRUE(*got) << "the digest came with the download";
    EXPECT_EQ(**got, sha256sum_of(dest));
    // 1024 MiB in 16 requests is 64 MiB each on average; a part fetched twice would raise the
    // count.
    EXPECT_EQ(server.request_count(), 16u);
    EXPECT_EQ(server.max_concurrent_connections(), 8u);
    EXPECT_EQ(counters->max_workers.load(), 8u);
    EXPECT_EQ(counters->hash_read_bytes.load(), size) << "every byte read back once, none twice";
}

// The server lives in the test process and outlasts the killed driver, so its request log and byte
// count run on across both runs. A test must note the first run's figures, and load the record it
// left, before it starts the second run.
class KilledDriver : public ::testing::Test {
protected:
    static constexpr std::uint64_t kSize = 256 * MiB;
    static constexpr std::uint64_t kPart = 64 * MiB;

    void SetUp() override {
        content_ = patterned_bytes(kSize, 3);
        digest_ = sha256_hex(content_);
        server_.add_file("/m.bin", content_);
    }

    // Both runs get the same URL, destination and size, so the second looks for its record where
    // the first one left it.
    std::vector<std::string> argv() const {
        return {kDriver, "--connections", "2", server_.url("/m.bin"), dest_.string(), std::to_string(kSize)};
    }

    // Replaces the slow rate of the first run before starting over. The ASSERT here only leaves
    // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void run_again_and_check_digest() {
        server_.set_rate(0);
        auto second = test::run_process(argv(), {.timeout = 120s});
        ASSERT_EQ(second.exit_code, 0) << second.err;
        // The prefix is "ok " (3), "sha256 " (7) and 64 hex digits; whatever the driver prints
        // after them is not compared.
        EXPECT_EQ(second.out.substr(0, 3 + 7 + 64), "ok sha256 " + digest_) << second.out;
        EXPECT_EQ(test::read_text(dest_), content_);
    }

    // Must stay above dest_, whose initializer reads it: members are built in the order of their
    // declaration.
    test::TempDir dir_;
    test::RangeServer server_;
    std::filesystem::path dest_ = dir_.path() / "m.bin";
    std::string content_;
    std::string digest_;
};

TEST_F(KilledDriver, ResumesFromItsRecordWithoutFetchingFinishedBytesAgain) {
    server_.set_rate(8 * MiB);
    {
        test::Child first(argv());
        std::this_thread::sleep_for(3s);
        first.signal(SIGKILL);
        auto ended = first.wait(10s);
        // A driver that had finished before the signal would show no term_signal, and there would
        // be nothing to resume.
        ASSERT_EQ(ended.term_signal, SIGKILL);
    }
    const std::uint64_t run1_bytes = settled_bytes(server_);
    const std::size_t run1_requests = server_.request_count();
    const auto saved = load_sidecar(dest_, kSize);
    ASSERT_TRUE(saved) << "the record was written before the file";
    ASSERT_EQ(saved->parts.size(), 4u) << "four parts of 64 MiB on two connections";

    ASSERT_NO_FATAL_FAILURE(run_again_and_check_digest());
    const auto asked = asked_ranges(server_.requests(), run1_requests);
    std::uint64_t saved_done = 0;
    std::uint64_t unfinished = 0;
    // Sums what the record calls done and checks each part against the second run's requests: a
    // complete part must not be touched, an open one must be taken up near where it stopped.
    for (const auto& p : saved->parts) {
        EXPECT_EQ(p.end - p.start, kPart);
        saved_done += p.done;
        const bool complete = p.done == p.end - p.start;
        unfinished += complete ? 0 : 1;
        std::optional<std::uint64_t> restart;
        for (const auto& a : asked) {
            if (complete) {
                EXPECT_TRUE(a.last < p.start || a.first >= p.end)
                    << "bytes of a complete part asked again: " << a.first << "-" << a.last;
            } else if (a.first >= p.start && a.first < p.end) {
                // Several requests may start inside one part; the lowest start is where the part
                // was resumed.
                restart = std::min(restart.value_or(a.first), a.first);
            }
        }
        if (complete) continue;
        ASSERT_TRUE(restart) << "part at " << p.start << " was not asked for";
        // The restart lies in a window below the saved mark. With a part at 64 MiB and 20 MiB
        // done, it must fall between 76 and 84 MiB; a later start would leave a gap in the file.
        EXPECT_LE(*restart, p.start + p.done);
        EXPECT_GE(*restart + ChunkPlanSettings::resume_rewind, p.start + p.done) << "rewound at most 8 MiB";
    }
    const std::uint64_t run2_bytes = server_.body_bytes_sent() - run1_bytes;
    // The second run may send what the record lacked plus one rewind for each open part. With 40
    // MiB saved in two open parts that is 256 - 40 + 16 = 232 MiB.
    EXPECT_LE(run2_bytes, kSize - saved_done + unfinished * ChunkPlanSettings::resume_rewind);
    // Bytes the first run sent but had not recorded are sent again, so the total may pass the file
    // size, but by less than one part: under 320 MiB here.
    EXPECT_LT(run1_bytes + run2_bytes, kSize + kPart);
}

TEST_F(KilledDriver, KilledBeforeItsFirstSaveResumesAnAllZeroRecord) {
    server_.set_rate(1 * MiB);
    ino_t created = 0;
    {
        test::Child first(argv());
        // The record comes before the file; once the file has its full
        // length the download is running and has not saved again yet.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::error_code ec;
        // With `ec`, file_size does not throw on a missing file but returns the largest value,
        // which differs from kSize, so polling goes on.
        while (std::chrono::steady_clock::now() < deadline &&
               !(std::filesystem::exists(sidecar_path(dest_)) && std::filesystem::file_size(dest_, ec) == kSize))
            std::this_thread::sleep_for(1ms);
        first.signal(SIGKILL);
        first.wait(10s);
        // Taken after the driver has ended and before the second run, which could otherwise have
        // replaced the file already.
        created = inode_of(dest_);
    }
    const auto saved = load_sidecar(dest_, kSize);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->parts.size(), 4u);
    for (const auto& p : saved->parts) EXPECT_EQ(p.done, 0u);
    const std::size_t run1_requests = server_.request_count();

    ASSERT_NO_FATAL_FAILURE(run_again_and_check_digest());
    EXPECT_EQ(inode_of(dest_), created) << "resumed into the same file, not started afresh";
    auto asked = asked_ranges(server_.requests(), run1_requests);
    ASSERT_EQ(asked.size(), 4u);
    // Two connections send their requests in no fixed order, so they are sorted by start before
    // being matched with the parts. With nothing done there is nothing to rewind: part 1 is asked
    // for as 64 MiB to 128 MiB - 1.
    std::sort(asked.begin(), asked.end(), [](const AskedRange& a, const AskedRange& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].first, i * kPart);
        EXPECT_EQ(asked[i].last, (i + 1) * kPart - 1);
    }
}

// Each case gives the driver a tmpfs smaller than its file: 100 MiB into 64, then 48 MiB into 32.
// The first must fail before any request, the second in the middle of writing.
TEST(DownloadDiskFull, PreallocationFailsFirstAndOneStreamKeepsItsPartialFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    struct Case {
        const char* name;
        std::uint64_t size;
        const char* connections;
        const char* fs_size;
        std::string error;
        bool partial_kept;
    };
    const Case cases[] = {
        {"two connections", 100 * MiB, "2", "64m", "error: preallocate destination file: No space left on device",
         false},
        {"one stream", 48 * MiB, "1", "32m", "error: write partial file: No space left on device", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::RangeServer server;
        server.add_file("/m.bin", patterned_bytes(c.size));
        // The mount exists only in the namespace of this shell, so the directory has to be listed
        // by the script itself; the test would not see those files. "sh" fills $0, and the
        // arguments after it become $1 to $6.
        const std::string script = R"(mount -t tmpfs -o size="$5" tmpfs "$1" || exit 90
"$2" --connections "$3" "$4" "$1/m.bin" "$6"
echo "rc=$?"
ls -A "$1"
[ -e "$1/m.bin" ] && stat -c "size=%s" "$1/m.bin"
exit 0)";
        auto r = test::run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", dir.path().string(),
                                    kDriver, c.connections, server.url("/m.bin"), c.fs_size, std::to_string(c.size)},
                                   {.timeout = 120s});
        // The script ends with 0 whatever the driver returned, so another code points to the
        // setup, such as 90 for a failed mount. The driver's own code is read from the "rc=" line.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
        EXPECT_NE(r.out.find("rc=1\n"), std::string::npos) << r.out;
        if (c.partial_kept) {
            // The pattern spans three lines: m.bin directly between "rc=1" and "size=" means that
            // ls -A listed no other entry, hidden ones included.
            EXPECT_NE(r.out.find("rc=1\nm.bin\nsize="), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("size=0\n"), std::string::npos) << r.out;
        } else {
            EXPECT_TRUE(r.out.ends_with("rc=1\n")) << "nothing left: " << r.out;
            EXPECT_EQ(server.request_count(), 0u) << "no byte fetched before the space was known";
        }
    }
}

class NginxSource : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests can use nginx_ without
    // checking that it is set.
    void SetUp() override {
        if (!test::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
        content_ = patterned_bytes(kSize, 5);
        test::write_text(root_.path() / "m.bin", content_);
        nginx_.emplace(test::Nginx::Options{.root = root_.path()});
    }
    DownloadResult download() {
        return test::run(download_chunked({.destination = dest_,
                                           .url = nginx_->url("m.bin"),
                                           .planned_size = kSize,
                                           .client = http::TransferClient::create({}),
                                           .gate = std::make_shared<ConnectionGate>(2)}));
    }
    // nginx logs a request once it has sent its last byte, which may be a
    // moment after the client has read it.
    std::vector<std::string> logged(std::size_t expected) const {
        // Polls for at most 5 seconds and then returns what there is, so a missing request shows
        // up as a difference in the comparison. Sorting removes the order in which the parts
        // happened to finish.
        auto lines = nginx_->requests();
        for (int i = 0; i < 500 && lines.size() < expected; ++i) {
            std::this_thread::sleep_for(10ms);
            lines = nginx_->requests();
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    static constexpr std::uint64_t kSize = 64 * MiB;
    static constexpr std::uint64_t kHalf = 32 * MiB;
    test::TempDir root_;
    test::TempDir dir_;
    std::filesystem::path dest_ = dir_.path() / "m.bin";
    std::string content_;
    // Declared after root_ and so destroyed before it: the server goes before the directory it
    // serves.
    std::optional<test::Nginx> nginx_;
};

TEST_F(NginxSource, DownloadsInRanges) {
    auto got = download();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, sha256_hex(content_));
    // Each line holds the range, the status and the body bytes: 0-33554431 and 33554432-67108863,
    // with 33554432 bytes each.
    EXPECT_EQ(logged(2), (std::vector<std::string>{
                             fmt::format("GET /m.bin bytes=0-{} 206 {}", kHalf - 1, kHalf),
                             fmt::format("GET /m.bin bytes={}-{} 206 {}", kHalf, kSize - 1, kHalf),
                         }));
}

TEST_F(NginxSource, ResumesWhatARecordLeftOpen) {
    // Builds the file an interrupted run would leave: full length, the first 52 MiB in place and
    // zeros after them.
    std::string partial(kSize, '\0');
    std::memcpy(partial.data(), content_.data(), kHalf + 20 * MiB);
    test::write_text(dest_, partial);
    // Each part is start, end and bytes done: the first half is complete, the second has 20 of its
    // 32 MiB.
    ASSERT_TRUE(save_sidecar(dest_, {kSize, {{0, kHalf, kHalf}, {kHalf, kSize, 20 * MiB}}}));
    auto got = download();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, sha256_hex(content_));
    EXPECT_EQ(test::read_text(dest_), content_);
    // The second part stopped at 52 MiB; less the rewind of 8 MiB it resumes at 44, so one request
    // for the last 20 MiB is expected.
    const std::uint64_t from = kHalf + 12 * MiB;
    EXPECT_EQ(logged(1),
              std::vector<std::string>{fmt::format("GET /m.bin bytes={}-{} 206 {}", from, kSize - 1, kSize - from)});
}

}  // namespace
}  // namespace corvane::staging
