// Hashes one file the way a fetched model file is verified and prints the
// wall seconds: corvane-file-hash FILE HEX_SHA256. Exit 1 on a mismatch.
#include <chrono>
#include <cstdio>

#include "modules/staging/peer/file_hash.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE HEX_SHA256\n", argv[0]);
        return 2;
    }
    corvane::staging::HashJob job{.path = argv[1], .expected_digest = argv[2]};
    const auto start = std::chrono::steady_clock::now();
    auto result = corvane::staging::hash_and_verify_blocking(job, {});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
        return 1;
    }
    std::printf("%.3f\n", took.count());
    return 0;
}
