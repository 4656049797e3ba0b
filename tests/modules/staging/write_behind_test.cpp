// The write-behind ring of the one-stream download: chunks reach the file and
// the hash in order whether the writer keeps up or falls behind, a failing
// write ends the stream with its error without leaving the reader waiting,
// and a dropped ring lets its jobs go and closes the descriptor.
#include "modules/staging/write_behind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/patterned_bytes.h"
#include "fixtures/runtime.h"
#include "rt/blocking.h"
#include "fixtures/temp_dir.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::shared_ptr<fs::UniqueFd> shared_fd(int fd) { return std::make_shared<fs::UniqueFd>(fd); }

using test::patterned_bytes;

struct Outcome {
    std::string error;  // empty: finished
    std::uint64_t reported = 0;
    std::size_t handed_over = 0;
    std::string digest;
};

// Hands the chunks over one per slot, as the download does.
asio::awaitable<Outcome> feed(std::shared_ptr<fs::UniqueFd> fd, bool hashing, std::vector<std::string> chunks) {
    Outcome out;
    WriteBehind behind = WriteBehind::start(std::move(fd), hashing);
    for (const auto& c : chunks) {
        auto freeing = behind.slot();
        auto slot = co_await std::move(freeing);
        out.reported += behind.take_written();
        if (!slot) {
            out.error = slot.error();
            co_return out;
        }
        std::memcpy(slot->data(), c.data(), c.size());
        behind.submit(c.size());
        ++out.handed_over;
    }
    auto finishing = behind.finish();
    auto finished = co_await std::move(finishing);
    out.reported += behind.take_written();
    if (!finished) {
        out.error = finished.error();
        co_return out;
    }
    if (hashing) out.digest = behind.digest();
    co_return out;
}

TEST(WriteBehind, ChunksReachTheFileAndTheHashInOrder) {
    // Sizes that fill the ring several times over, with short and empty-tailed
    // chunks between full ones.
    std::vector<std::string> chunks;
    const std::size_t sizes[] = {WriteBehind::kSlotSize, 1, 4096, WriteBehind::kSlotSize, 777, WriteBehind::kSlotSize};
    for (unsigned round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < std::size(sizes); ++i) chunks.push_back(patterned_bytes(sizes[i], round * 10 + i));
    std::string all;
    for (const auto& c : chunks) all += c;

    struct Case {
        const char* name;
        bool hashing;
        // Read the far end of a pipe slowly, so that the ring fills and the
        // reader waits for slots, instead of writing a file that keeps up.
        bool slow_pipe;
    };
    const Case cases[] = {
        {"file, hashed", true, false},
        {"file, not hashed", false, false},
        {"slow pipe, hashed", true, true},
        {"slow pipe, not hashed", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto path = dir.path() / "out";
        std::string landed;
        std::thread drain;
        int fd = -1;
        if (c.slow_pipe) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            fd = ends[1];
            drain = std::thread([read_end = ends[0], &landed] {
                char buf[64 << 10];
                for (;;) {
                    std::this_thread::sleep_for(1ms);
                    const ssize_t n = ::read(read_end, buf, sizeof buf);
                    if (n <= 0) break;
                    landed.append(buf, static_cast<std::size_t>(n));
                }
                ::close(read_end);
            });
        } else {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
        }
        auto sink = shared_fd(fd);
        Outcome got = test::run(feed(sink, c.hashing, chunks));
        // Only this test's copy is left, so closing it ends the pipe.
        sink->reset();
        sink.reset();
        if (drain.joinable()) drain.join();
        if (!c.slow_pipe) landed = test::read_text(path);

        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.handed_over, chunks.size());
        EXPECT_EQ(got.reported, all.size());
        EXPECT_TRUE(landed == all) << "bytes differ from what was handed over (" << landed.size() << " of "
                                   << all.size() << ")";
        EXPECT_EQ(got.digest, c.hashing ? sha256_hex(all) : "");
    }
}

TEST(WriteBehind, AFailedWriteEndsTheStreamWithItsError) {
    struct Case {
        const char* name;
        std::size_t chunks;
        bool error_from_slot;  // else from finish()
    };
    // /dev/full refuses every write with ENOSPC.
    const Case cases[] = {
        {"one chunk, seen at the end", 1, false},
        {"more chunks than slots, seen while handing over", 4 * WriteBehind::kSlots, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::string> chunks(c.chunks, std::string(WriteBehind::kSlotSize, 'x'));
        Outcome got = test::run(feed(shared_fd(fd), true, chunks));
        EXPECT_TRUE(got.error.starts_with("No space left on device")) << got.error;
        EXPECT_EQ(got.reported, 0u);
        if (c.error_from_slot) {
            EXPECT_LT(got.handed_over, c.chunks);
        } else {
            EXPECT_EQ(got.handed_over, c.chunks);
        }
    }
}

// Dropped with chunks queued behind a write that cannot finish: the write
// ends once its reader takes the bytes, nothing queued after it is written,
// and the descriptor closes as the jobs leave.
TEST(WriteBehind, ADroppedRingStopsAtTheNextChunkAndClosesTheDescriptor) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto body = [write_end = ends[1]]() -> asio::awaitable<std::size_t> {
        WriteBehind behind = WriteBehind::start(shared_fd(write_end), true);
        std::size_t handed = 0;
        for (; handed < WriteBehind::kSlots; ++handed) {
            auto freeing = behind.slot();
            auto slot = co_await std::move(freeing);
            if (!slot) break;
            behind.submit(WriteBehind::kSlotSize);
        }
        co_return handed;
    };
    EXPECT_EQ(test::run(body()), WriteBehind::kSlots);

    std::uint64_t landed = 0;
    char buf[64 << 10];
    for (;;) {
        pollfd p{.fd = ends[0], .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the descriptor was never closed";
        const ssize_t n = ::read(ends[0], buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        landed += static_cast<std::uint64_t>(n);
    }
    ::close(ends[0]);
    EXPECT_LE(landed, WriteBehind::kSlotSize) << "chunks queued behind the running write were written";
}

// Streams that wait on their source keep no pool thread: as many of them as
// the pool has threads, each with a chunk handed over, leave the pool idle
// once their chunks are written and hashed.
TEST(WriteBehind, StreamsWaitingOnTheirSourceHoldNoPoolThread) {
    std::vector<WriteBehind> rings;
    auto start_all = [&rings]() -> asio::awaitable<bool> {
        for (std::size_t i = 0; i < rt::blocking_pool_limit(); ++i) {
            const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (fd < 0) co_return false;
            rings.push_back(WriteBehind::start(shared_fd(fd), true));
            auto freeing = rings.back().slot();
            auto slot = co_await std::move(freeing);
            if (!slot) co_return false;
            rings.back().submit(4096);
        }
        co_return true;
    };
    ASSERT_TRUE(test::run(start_all()));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!rt::blocking_pool_idle() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(rt::blocking_pool_idle()) << "ring jobs stayed on the pool while their streams waited";
    auto probe = [] { return 7; };
    EXPECT_EQ(test::run(rt::spawn_blocking(std::move(probe))).value_or(0), 7);
}

}  // namespace
}  // namespace corvane::staging
