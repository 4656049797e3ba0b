// The cache's copy and hash paths over real files, one operation per run, so
// bench/cache_copy.sh can time each against the standard tool.
//
//   corvane-cache-copy hash FILE               prints the file's SHA-256
//   corvane-cache-copy copy-hash SRC DST       hashing resumable copy of one file
//   corvane-cache-copy link-or-copy SRC DST    tree: hard links, else byte copies;
//                                              prints the copy's own wall seconds
//   corvane-cache-copy shared-copy SRC DST     one hub repository, no bandwidth limit
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "modules/cache/disk_reservation.h"
#include "modules/cache/import_copy.h"
#include "modules/cache/shared_copy.h"
#include "modules/weights/hashing.h"
#include "rt/runtime.h"

namespace {

namespace stdfs = std::filesystem;
using namespace corvane;

int usage() {
    std::fprintf(stderr,
                 "usage: corvane-cache-copy hash FILE | copy-hash SRC DST | link-or-copy SRC DST | "
                 "shared-copy SRC DST\n");
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view mode = argv[1];
    if (mode == "hash") {
        auto digest = weights::sha256_file_with_progress(
            argv[2], [](std::uint64_t) { return std::expected<void, weights::CopyError>(); });
        if (!digest) return fail(digest.error().display());
        std::printf("%s  %s\n", digest->c_str(), argv[2]);
        return 0;
    }
    if (argc < 4) return usage();
    const stdfs::path source = argv[2];
    const stdfs::path destination = argv[3];
    if (mode == "copy-hash") {
        const auto size = stdfs::file_size(source);
        auto reservation = cache::disk_reservation_reserve(destination, size);
        if (!reservation) return fail(reservation.error().text);
        auto copied = cache::copy_file_resumable(
            source, destination, size, [](std::uint64_t) { return true; }, std::nullopt, true, *reservation);
        if (!copied) return fail(copied.error().text);
        std::printf("%s  %s\n", (*copied)->c_str(), argv[3]);
        return 0;
    }
    if (mode == "link-or-copy") {
        // The daemon runs the copy on a thread of its own, its libraries
        // loaded: this is the time it takes there, without the process.
        const auto start = std::chrono::steady_clock::now();
        auto copied = cache::link_or_copy_tree(source, destination, {});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!copied) return fail(copied.error().display());
        std::printf("%.6f\n", took.count());
        return 0;
    }
    if (mode == "shared-copy") {
        auto runtime = rt::Runtime::build(2);
        if (!runtime) return fail(runtime.error());
        auto copied = (*runtime)->block_on(cache::copy_repo_from_shared_cache(source, destination, nullptr, nullptr));
        if (!copied) return fail(copied.error().display());
        return 0;
    }
    return usage();
}
