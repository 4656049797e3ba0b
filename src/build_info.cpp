/*
 * Reports which build is running: constants fixed at build time plus the SHA-256 of the executable
 * itself. build_info hashes the file on the first call through a process-wide cache and reuses the
 * digest afterwards, so the first call blocks on file reads and later ones only copy strings.
 */
#include "build_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "build_constants.h"
#include "build_stamp.h"

namespace corvane {

boost::json::object BuildInfo::to_json() const {
    boost::json::object o;
    o["buildId"] = build_id;
    o["buildProfile"] = build_profile();
    o["builtAt"] = built_at;
    o["commit"] = commit;
    o["dirty"] = dirty;
    o["artifactSha256"] = artifact_sha256;
    o["protocolRevision"] = protocol_revision;
    return o;
}

std::string build_id() { return fmt::format("{}-{}", CORVANE_BUILD_STAMP, CORVANE_BUILD_COMMIT); }

std::expected<std::string, IoError> sha256_of_file_blocking(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error(fmt::format("open {}", path.string())));
    Sha256 hash;
    // One 64 KiB block is reused for the whole file, so memory use does not grow with the file's
    // size.
    std::vector<std::byte> block(65536);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived; the same read is simply tried
            // again.
            if (errno == EINTR) continue;
            // The error is built before close, which may overwrite errno.
            const IoError err = IoError::last_os_error(fmt::format("read {}", path.string()));
            ::close(fd);
            return std::unexpected(err);
        }
        hash.update(std::span(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    const auto digest = hash.finish();
    return hex_lower(digest);
}

ArtifactHashCache::~ArtifactHashCache() { delete value_.load(std::memory_order_acquire); }

std::expected<std::string, IoError> ArtifactHashCache::get_blocking(const std::filesystem::path& exe) {
    // Once a digest is stored, exe is no longer looked at, so one cache must serve one file.
    if (const std::string* cached = value_.load(std::memory_order_acquire)) return *cached;
    auto computed = sha256_of_file_blocking(exe);
    // A failure is not stored; the next call reads the file again.
    if (!computed) return computed;
    // First writer wins; a value once stored never changes.
    auto* fresh = new std::string(std::move(*computed));
    const std::string* expected = nullptr;
    // Threads that arrive together may each hash the file. The loser's exchange puts the winner's
    // pointer into expected, so it frees its own copy and returns the stored one. Readers need no
    // lock because the string is freed only by the destructor.
    if (!value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return *expected;
    }
    return *fresh;
}

std::expected<BuildInfo, IoError> build_info() {
    // Never destroyed: threads still running at exit may ask for it.
    static auto* cache = new ArtifactHashCache;
    // On Linux this link leads to the executable being run, even if the file at its path has since
    // been replaced.
    auto sha = cache->get_blocking("/proc/self/exe");
    if (!sha) return std::unexpected(sha.error());
    BuildInfo info;
    info.build_id = build_id();
    info.release = CORVANE_RELEASE_PROFILE != 0;
    info.built_at = CORVANE_BUILT_AT;
    info.commit = CORVANE_BUILD_COMMIT;
    info.dirty = CORVANE_BUILD_DIRTY;
    info.artifact_sha256 = std::move(*sha);
    info.protocol_revision = CORVANE_PROTOCOL_REVISION;
    return info;
}

}  // namespace corvane
