// Which build of the worker is running. Everything but the executable's hash
// is fixed at build time; the hash is computed once per process, on the first
// call that succeeds.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "base/io_error.h"

namespace corvane {

struct BuildInfo {
    std::string build_id;  // "YYYYMMDDhhmmss-<40 hex>"
    bool release = false;  // rendered as buildProfile "release" / "debug"
    std::string built_at;  // RFC 3339, UTC, whole seconds, "Z"
    std::string commit;
    bool dirty = false;
    std::string artifact_sha256;
    std::string protocol_revision;

    std::string_view build_profile() const { return release ? "release" : "debug"; }
    // The seven keys in their fixed order.
    boost::json::object to_json() const;
};

// The build id alone; it needs no I/O.
std::string build_id();

// Blocking: until one call succeeds, each hashes the executable.
std::expected<BuildInfo, IoError> build_info();

// Hashes the file behind an already-open path. The running image is reached
// through "/proc/self/exe" itself rather than the path it resolves to: after a
// self-update that path names the new file, not the one running.
std::expected<std::string, IoError> sha256_of_file_blocking(const std::filesystem::path& path);

// A once-only cell for the executable's hash: several threads may compute it
// at the same time, exactly one result is stored, later reads take no lock. A
// failure stores nothing, so the next call tries again. The process has one
// (behind build_info); tests make their own.
class ArtifactHashCache {
public:
    ArtifactHashCache() = default;
    ~ArtifactHashCache();
    ArtifactHashCache(const ArtifactHashCache&) = delete;
    ArtifactHashCache& operator=(const ArtifactHashCache&) = delete;

    std::expected<std::string, IoError> get_blocking(const std::filesystem::path& exe);

private:
    std::atomic<const std::string*> value_{nullptr};
};

}  // namespace corvane
