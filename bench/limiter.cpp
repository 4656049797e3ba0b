// Bench driver: moves a number of bytes from /dev/zero to /dev/null in 1 MiB
// chunks, taking one grant of a bandwidth limiter before each chunk, and
// prints bytes, seconds and the achieved rate. The grants are awaited on a
// one-thread runtime; the reads and writes run on the main thread, never on
// the runtime's.
//
//   corvane-limiter RATE_BYTES_PER_SECOND TOTAL_BYTES
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/staging/bandwidth_limiter.h"
#include "rt/runtime.h"

namespace {

bool move_chunk(int in, int out, char* buf, std::size_t n) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RATE_BYTES_PER_SECOND TOTAL_BYTES\n", argv[0]);
        return 2;
    }
    const std::uint64_t rate = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
    auto runtime = corvane::rt::Runtime::build(1);
    if (!runtime) {
        std::fprintf(stderr, "%s: %s\n", std::string(corvane::rt::kRuntimeBuildFailed).c_str(),
                     runtime.error().c_str());
        return 1;
    }
    const int in = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        std::perror("open");
        return 1;
    }
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> buf(kChunk);
    auto limiter = corvane::staging::bandwidth_limiter_new(rate);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t moved = 0;
    while (moved < total) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - moved));
        (*runtime)->block_on(corvane::staging::bandwidth_limiter_acquire(*limiter, n));
        if (!move_chunk(in, out, buf.data(), n)) {
            std::perror("copy");
            return 1;
        }
        moved += n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("bytes=%llu seconds=%.3f rate=%.0f\n", static_cast<unsigned long long>(moved), seconds,
                static_cast<double>(moved) / seconds);
    return 0;
}
