// Bench-only driver of the harness provisioning:
//   corvane-provision-harness FILE SIG PUBKEY STAGE_DIR BUILD_ID
// reads FILE whole, verifies SIG with PUBKEY for a worker of BUILD_ID and
// stages the verified bytes at 0700 in STAGE_DIR, as a benchmark run does
// before its harness starts. Prints the operation's own time in
// milliseconds, the peak RSS in KiB and the staged file.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "framework/module.h"
#include "modules/bench/binary.h"
#include "rt/runtime.h"

namespace {

long provision_peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s FILE SIG PUBKEY STAGE_DIR BUILD_ID\n", argv[0]);
        return 2;
    }
    auto runtime = rt::Runtime::build(2);
    if (!runtime) return 2;
    auto context = std::make_shared<ModuleContext>();
    context->runtime_dir = argv[4];
    bench::HarnessSeams seams;
    seams.bin = std::optional<std::string>(argv[1]);
    seams.signature_file = std::optional<std::string>(argv[2]);
    const std::string key = argv[3];
    seams.signing_key = [key] { return std::optional<std::string>(key); };
    seams.stage_dirs = std::vector<std::filesystem::path>{argv[4]};
    seams.running_build_id = argv[5];
    seams.release_endpoint = std::optional<std::string>();

    const auto start = std::chrono::steady_clock::now();
    auto staged = (*runtime)->block_on(bench::stage_verified_harness(context, std::move(seams)));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!staged) {
        std::fprintf(stderr, "%s\n", staged.error().c_str());
        return 1;
    }
    std::printf("ms %.1f peak_rss_kib %ld staged %s\n", ms, provision_peak_rss_kib(), staged->c_str());
    return 0;
}
