// Bench-only driver of the release download and the signature check:
//   corvane-release-fetch download URL           fetches under the 512 MiB cap
//   corvane-release-fetch verify FILE SIG PUBKEY  reads FILE whole, verifies SIG
//   corvane-release-fetch fetch URL PUBKEY        fetches URL and URL.minisig and
//                                                 verifies, as a self-update does
// Prints the operation's own time in milliseconds and the peak RSS in KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/huge_pages.h"
#include "fs/fd.h"
#include "release/download.h"
#include "release/minisign.h"
#include "rt/blocking.h"
#include "rt/runtime.h"

namespace {

// The figure is the high-water mark of the whole process since it started, so it covers buffers
// already freed and work outside the timed span. One run per process keeps the modes from raising
// each other's peak.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux already counts ru_maxrss in KiB, so no conversion is needed.
    return usage.ru_maxrss;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole file in one buffer sized from its status, as the callers that
// verify a staged artifact read it: no growth copies, huge pages advised.
std::optional<std::string> read_whole(const char* path) {
    const corvane::fs::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The order matters: fstat runs only on a valid descriptor, and st_size is used only once
    // fstat has filled it.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::string bytes;
    std::size_t filled = 0;
    // The extra byte lets the loop see the end of the file without growing. A 1000-byte file gets
    // 1001 bytes: the first read can return 1000, and the next asks for 1 and gets 0. It also
    // keeps the size above zero for an empty file, so doubling works.
    bytes.resize_and_overwrite(static_cast<std::size_t>(st.st_size) + 1, [](char*, std::size_t n) { return n; });
    // The advice comes before the first read because it has to precede the first write to the
    // pages. It is not repeated if the loop grows the buffer.
    corvane::advise_huge_pages(bytes.data(), bytes.size());
    for (;;) {
        // Reached when the file holds more than its status reported. Without the growth, read
        // would be asked for zero bytes and return 0, which would pass for the end of the file and
        // cut the content short.
        if (filled == bytes.size()) bytes.resize_and_overwrite(filled * 2, [](char*, std::size_t n) { return n; });
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Drops the spare byte and any unused growth, so the caller hashes file content alone.
    bytes.resize(filled);
    return bytes;
}

}  // namespace

// Exit status 1 means the timed operation failed and its error is on stderr. Status 2 means it
// never started: bad arguments, no runtime or an unreadable input file.
int main(int argc, char** argv) {
    using namespace corvane;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc == 3) {
        auto runtime = rt::Runtime::build(2);
        if (!runtime) return 2;
        // The clock starts after the runtime is built, so thread start-up is not counted.
        const auto start = std::chrono::steady_clock::now();
        auto body = (*runtime)->block_on(release::release_download(argv[2], release::kExecutableCap));
        const double ms = ms_since(start);
        if (!body) {
            std::fprintf(stderr, "%s\n", body.error().c_str());
            return 1;
        }
        std::printf("bytes %zu ms %.1f peak_rss_kib %ld\n", body->size(), ms, peak_rss_kib());
        return 0;
    }
    if (mode == "verify" && argc == 5) {
        auto artifact = read_whole(argv[2]);
        auto signature = read_whole(argv[3]);
        if (!artifact || !signature) return 2;
        // The artifact is in memory already when the caller verifies it.
        const auto start = std::chrono::steady_clock::now();
        auto verified = release::release_signature_verify(argv[4], *artifact, *signature, "corvane-worker", "");
        const double ms = ms_since(start);
        if (!verified) {
            std::fprintf(stderr, "%s\n", verified.error().c_str());
            return 1;
        }
        std::printf("ms %.1f peak_rss_kib %ld\n", ms, peak_rss_kib());
        return 0;
    }
    if (mode == "fetch" && argc == 4) {
        auto runtime = rt::Runtime::build(2);
        if (!runtime) return 2;
        const std::string url = argv[2];
        const std::string key = argv[3];
        const auto start = std::chrono::steady_clock::now();
        // The coroutine reaches url and key through this lambda's reference captures, so the
        // lambda and both strings must outlive it. Naming the lambda and finishing the coroutine
        // inside block_on ensures that.
        auto fetch_and_verify = [&]() -> boost::asio::awaitable<std::expected<release::VerifiedRelease, std::string>> {
            auto downloading = release::release_download_hashed(url, release::kExecutableCap);
            auto artifact = co_await std::move(downloading);
            if (!artifact) co_return std::unexpected(artifact.error());
            // The signature is requested only after the artifact has arrived, so the measured time
            // is the sum of both transfers and the check.
            auto signing = release::release_download(url + ".minisig", release::kSignatureCap);
            auto signature = co_await std::move(signing);
            if (!signature) co_return std::unexpected(signature.error());
            // Captures by reference, so the artifact is not copied. The referenced locals stay in
            // the coroutine frame, which is suspended until the check has finished.
            auto check = [&] {
                return release::release_signature_verify(key, artifact->bytes, artifact->blake2b512, *signature,
                                                         "corvane-worker", "");
            };
            auto checking = rt::spawn_blocking(std::move(check));
            auto checked = co_await std::move(checking);
            // Two layers of result: this error is the blocking task's own, while a rejected
            // signature travels inside *checked and is returned below.
            if (!checked) co_return std::unexpected(checked.error().message);
            co_return std::move(*checked);
        };
        auto verified = (*runtime)->block_on(fetch_and_verify());
        const double ms = ms_since(start);
        if (!verified) {
            std::fprintf(stderr, "%s\n", verified.error().c_str());
            return 1;
        }
        std::printf("ms %.1f peak_rss_kib %ld\n", ms, peak_rss_kib());
        return 0;
    }
    std::fprintf(stderr, "usage: %s download URL | verify FILE SIG PUBKEY | fetch URL PUBKEY\n", argv[0]);
    return 2;
}
