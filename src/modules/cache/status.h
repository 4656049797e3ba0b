// Storage status of the node's cache roots and of its shared origin, as the
// staging module reports it to the controller: one entry per cache root plus
// one for the origin, and whether the local cache and the origin can be used.
//
//   auto disks = co_await cache_disk_status_json(paths.roots, paths.shared_origin);
//   if (!disks) keep what was last reported;   // disks.error(): the reason
//   auto origin = co_await cache_origin_status_json(paths.roots, paths.shared_origin);
//
// Nothing is changed except a short-lived ".crvn-write-probe" file. The
// file-system work runs on the blocking pool; an NFS origin is probed over
// its own connection, closed before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/shared_origin.h"
#include "modules/cache/paths.h"
#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane::cache {

inline constexpr const char* kWriteProbeName = ".crvn-write-probe";
inline constexpr std::string_view kSharedOriginLabel = "models-shared";
// Below this many available bytes a root is critical.
inline constexpr std::uint64_t kCriticalAvailableBytes = 104857600;
// How long one origin probe answers the origin status for the same origin.
inline constexpr std::chrono::seconds kSharedProbeMemoAge{10};
inline constexpr std::string_view kLocalCacheMissing = "local cache dir missing: {}";
inline constexpr std::string_view kLocalCacheNotWritable = "local cache dir not writable: {}";
inline constexpr std::string_view kLocalCacheNotReadable = "local cache dir not readable: {}";
inline constexpr std::string_view kCacheDiskStatusFailed = "cache disk status could not be read: {}";

struct DirProbe {
    bool exists = false;
    // Listing the directory succeeds.
    bool readable = false;
    // cache_write_probe succeeds.
    bool writable = false;
    friend bool operator==(const DirProbe&, const DirProbe&) = default;
};

// Whether this process can create a file in `directory`: creates (or
// truncates) ".crvn-write-probe" there and removes it again. Others may write
// the directory, so a link planted under the probe's name is removed first
// and never followed: a root worker would otherwise truncate its target.
// Blocking: file I/O.
bool cache_write_probe(const std::filesystem::path& directory);

// The same test over NFS, in the root directory of a connected origin: a
// link left under ".crvn-write-probe" is removed first (the server would not
// create over it), then the probe is created holding `bytes` and removed
// again. Writable is whether creating and writing succeeded; a probe whose
// write failed is left where it is.
boost::asio::awaitable<bool> nfs_origin_write_probe(origin::nfs::NfsOrigin& origin, std::string bytes);

// All three flags false when the path does not exist.
// Blocking: file I/O.
DirProbe cache_dir_probe(const std::filesystem::path& path);

// What a new transfer may still write on the path's file system: the
// available bytes less the 100 MiB floor and what is reserved there, each
// step floored at 0; nothing when the file system or its free space cannot
// be read.
// Blocking: stat and statvfs.
std::optional<std::uint64_t> cache_usable_bytes(const std::filesystem::path& path);

// Bytes in GiB rounded to two decimals, halves away from zero.
double gib_rounded(std::uint64_t bytes);

// One object per root in root order ("id" its position), then one for the
// origin when one is configured. Probes the origin on every call. Fails
// (kCacheDiskStatusFailed) when the file-system work on the blocking pool
// panicked or was cancelled: no list is better than one that leaves disks
// out.
boost::asio::awaitable<std::expected<boost::json::array, std::string>> cache_disk_status_json(
    std::vector<CacheRoot> roots, std::optional<origin::SharedOriginBackend> origin);
// Installs the function the per-root job calls on the blocking pool before it
// probes any root (nullptr: none), so a test can make that job throw.
void cache_disk_status_set_root_job_hook(void (*hook)());

// {local_ok, local_reason, shared_required, shared_ok, shared_reason} for the
// primary root (the one marked primary, else the first) and the origin. The
// origin probe's outcome is reused for 10 s on `clock` for the same origin.
boost::asio::awaitable<boost::json::object> cache_origin_status_json(std::vector<CacheRoot> roots,
                                                                     std::optional<origin::SharedOriginBackend> origin,
                                                                     rt::Clock& clock);
boost::asio::awaitable<boost::json::object> cache_origin_status_json(std::vector<CacheRoot> roots,
                                                                     std::optional<origin::SharedOriginBackend> origin);

// The last origin probe of the origin status, for one origin display text.
struct SharedProbeMemo {
    struct Entry {
        std::string origin;
        // Nothing on success, else the probe's error text.
        std::optional<std::string> outcome;
        rt::Clock::time_point taken;
    };
    std::optional<Entry> entry;
};

// Empties the memo; a poisoned lock leaves it as it is.
void shared_probe_memo_clear();

}  // namespace corvane::cache
