// Drives one file download the way a stage does, for the download benchmark
// and for tests that need the download in a process of its own (killed
// mid-way, or in a private mount namespace):
//
//   corvane-download [--connections N] [--single] [--limit BYTES_PER_S] URL DEST SIZE
//
// Prints one line on success:
//   ok sha256 HEX|none seconds S hash_read_bytes B workers W
// and "error: TEXT" on standard error with status 1 on failure (2 for bad
// arguments). The runtime has one thread per CPU, as the daemon's has, or
// CRVN_DOWNLOAD_THREADS threads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/client.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/staging/chunked_download.h"
#include "modules/staging/stage_operation.h"
#include "rt/runtime.h"

namespace {

bool parse_u64(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const std::string copy(text);
    out = std::strtoull(copy.c_str(), &end, 10);
    return end != nullptr && *end == '\0' && copy[0] != '-';
}

int usage() {
    std::fprintf(stderr, "usage: corvane-download [--connections N] [--single] [--limit BYTES_PER_S] URL DEST SIZE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    std::uint64_t connections = 8;
    std::uint64_t limit = 0;
    bool single = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--connections" && i + 1 < argc) {
            if (!parse_u64(argv[++i], connections) || connections == 0) return usage();
        } else if (arg == "--limit" && i + 1 < argc) {
            if (!parse_u64(argv[++i], limit)) return usage();
        } else if (arg == "--single") {
            single = true;
        } else {
            break;
        }
    }
    if (argc - i != 3) return usage();
    std::uint64_t size = 0;
    if (!parse_u64(argv[i + 2], size)) return usage();

    const char* threads_env = std::getenv("CRVN_DOWNLOAD_THREADS");
    auto runtime = rt::Runtime::build(threads_env ? std::strtoul(threads_env, nullptr, 10) : 0);
    if (!runtime) return 2;
    auto counters = std::make_shared<staging::DownloadCounters>();
    staging::FileDownload request{
        .destination = argv[i + 1],
        .url = argv[i],
        .planned_size = size,
        .client = http::TransferClient::create({}),
        .limiter = limit > 0 ? bandwidth::bandwidth_limiter_new(limit) : nullptr,
        .gate = std::make_shared<staging::ConnectionGate>(connections),
        .counters = counters,
    };
    const auto start = std::chrono::steady_clock::now();
    auto body =
        single ? staging::download_single_stream(std::move(request)) : staging::download_chunked(std::move(request));
    auto result = (*runtime)->block_on(std::move(body));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "error: %s\n", result.error().to_string().c_str());
        return 1;
    }
    std::printf("ok sha256 %s seconds %.3f hash_read_bytes %llu workers %llu\n", *result ? (*result)->c_str() : "none",
                seconds, static_cast<unsigned long long>(counters->hash_read_bytes.load()),
                static_cast<unsigned long long>(counters->max_workers.load()));
    return 0;
}
