// Bench driver: moves a number of bytes from /dev/zero to /dev/null in 1 MiB
// chunks, taking one grant of a bandwidth limiter before each chunk, and
// prints bytes, seconds and the achieved rate. Like pv it is one thread: a
// private io_context run by the main thread, whose only task is this loop,
// so the reads and writes (of /dev/zero and /dev/null, which never wait) run
// between the grants on that thread; a hop to another thread per chunk would
// measure the hop, not the limiter. Each 1 MiB chunk moves in pieces of
// 128 KiB through one buffer of that size, the copy pv makes: a 1 MiB buffer
// leaves the core's cache during every sleep between grants, and the copy
// into it would then cost more than the pacing being measured.
//
//   corvane-limiter RATE_BYTES_PER_SECOND TOTAL_BYTES
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/bandwidth/bandwidth_limiter.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kPiece = 128 << 10;

bool move_piece(int in, int out, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(in, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    std::size_t put = 0;
    while (put < n) {
        const ssize_t w = ::write(out, buf + put, n - put);
        if (w <= 0) return false;
        put += static_cast<std::size_t>(w);
    }
    return true;
}

bool move_chunk(int in, int out, char* buf, std::size_t n) {
    for (std::size_t moved = 0; moved < n; moved += kPiece)
        if (!move_piece(in, out, buf, std::min(kPiece, n - moved))) return false;
    return true;
}

boost::asio::awaitable<void> move_all(corvane::bandwidth::BandwidthLimiter& limiter, int in, int out, std::uint64_t total,
                                      std::uint64_t& moved, bool& failed) {
    std::vector<char> buf(kPiece);
    while (moved < total) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - moved));
        auto granting = corvane::bandwidth::bandwidth_limiter_acquire(limiter, n);
        co_await std::move(granting);
        if (!move_chunk(in, out, buf.data(), n)) {
            failed = true;
            co_return;
        }
        moved += n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RATE_BYTES_PER_SECOND TOTAL_BYTES\n", argv[0]);
        return 2;
    }
    const std::uint64_t rate = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
    const int in = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        std::perror("open");
        return 1;
    }
    auto limiter = corvane::bandwidth::bandwidth_limiter_new(rate);
    boost::asio::io_context io(1);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t moved = 0;
    bool failed = false;
    boost::asio::co_spawn(io, move_all(*limiter, in, out, total, moved, failed), boost::asio::detached);
    io.run();
    if (failed) {
        std::perror("copy");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("bytes=%llu seconds=%.3f rate=%.0f\n", static_cast<unsigned long long>(moved), seconds,
                static_cast<double>(moved) / seconds);
    return 0;
}
