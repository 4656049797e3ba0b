// The model-cache inventory: the scan of the local hubs and the shared
// origin, and the process-wide snapshot of the last completed scan, shared
// by every session.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "modules/cache/origin/shared_origin.h"
#include "modules/cache/paths.h"
#include "modules/cache/private_metadata.h"
#include "rt/async_mutex.h"
#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::cache {

inline constexpr std::size_t kInventoryLimit = 512;
// An origin listing older than this is listed again.
inline constexpr std::chrono::seconds kOriginInventoryMaxAge{60};
inline constexpr std::string_view kOriginInventoryUnavailable = "shared origin inventory unavailable";

struct CacheInventoryGlobal {
    std::vector<boost::json::object> records;
    std::string models_digest;
    bool truncated = false;
};

// Created empty on first use (no records, empty digest, not truncated).
rt::Guarded<CacheInventoryGlobal>& cache_inventory_state();
std::expected<rt::Guarded<CacheInventoryGlobal>::Guard, rt::Poisoned> cache_inventory_global_lock();
// A copy; the empty value when the lock is poisoned.
CacheInventoryGlobal cache_inventory_global_snapshot();

// One record per repository, members in this order, the last three only
// when present:
//   {hfRepo, revision (text or null), sizeGb, sizeBytes, disk,
//    privateMetadata, quants, quantSelections}
// sizeGb is sizeBytes / 2^30 rounded half away from zero to 2 decimals; disk
// is "primary", "extra" or "shared"; shared records carry no quantisations.
struct InventoryScan {
    std::vector<boost::json::object> records;
    bool truncated = false;
};

// The clock the origin memo's age runs on; tests give a ManualClock.
struct InventoryScanOptions {
    rt::Clock* clock = &rt::system_clock();
};

// Held across every scan, origin I/O included, so two scans never interleave
// their updates of the global snapshot.
rt::AsyncMutex& inventory_lock();

// The records of the local hub directories and of the shared origin the
// paths name; it never fails as a whole and replaces the global snapshot.
// The local walks run on the blocking pool. Callers that do not hold
// `inventory_lock` use `inventory_scan_serialized`.
//
// Order: the primary root's hub ("primary"), then each extra root's hub
// ("extra"), folders by name; at most kInventoryLimit records. A folder past
// the limit marks the scan truncated and the origin is not asked. Otherwise,
// when the paths name a shared origin and its inventory is wanted, the origin
// is asked for the remaining room + 1 repositories (memoised for
// kOriginInventoryMaxAge per origin) and they are appended as "shared"; one
// more than fits marks the scan truncated. An origin that cannot be listed
// logs kOriginInventoryUnavailable and adds nothing.
boost::asio::awaitable<InventoryScan> scan_model_inventory(ModelCachePaths paths);
boost::asio::awaitable<InventoryScan> scan_model_inventory(ModelCachePaths paths, InventoryScanOptions options);
boost::asio::awaitable<InventoryScan> inventory_scan_serialized(ModelCachePaths paths);
boost::asio::awaitable<InventoryScan> inventory_scan_serialized(ModelCachePaths paths, InventoryScanOptions options);

// FNV-1a (16 lower-case hex digits) over the records' lines
// "hfRepo@revision@disk@quants joined by ','@compact privateMetadata",
// sorted bytewise and joined by line feeds; a missing disk is "primary",
// other missing texts are empty.
std::string models_inventory_digest(const std::vector<boost::json::object>& records);

// Names of the entries of `hub`, of any type, that begin with "models--"
// (invalid UTF-8 replaced); empty when the hub cannot be read.
// Blocking: lists the directory.
std::vector<std::string> list_hub_model_folders(const std::filesystem::path& hub);

// The repositories of root/hub as origin entries, by the rules of the local
// scan, at most `limit`.
// Blocking: walks the hub.
std::vector<origin::OriginInventoryEntry> scan_hub_dir(const std::filesystem::path& root, std::size_t limit);

// The metadata of a private repository folder, when it is accepted:
// ".crvn-private.json" opened without following links and checked on the
// descriptor to be a regular file of at most 64 MiB, parsed whole, valid for
// the id and revision, and every manifest file present in
// snapshots/<revision> (inside the repository folder once resolved) as a
// regular file of exactly its manifest size.
// Blocking: file I/O.
std::optional<PrivateModelMetadata> read_private_model_metadata(const std::filesystem::path& repo_folder,
                                                                std::string_view repo_id, std::string_view revision);
// The same, as its JSON object.
// Blocking: file I/O.
std::optional<boost::json::object> inventory_private_metadata(const std::filesystem::path& repo_folder,
                                                              std::string_view repo_id, std::string_view revision);

// The last origin listing: at most one entry, replaced by the next listing.
struct InventoryMemo {
    struct Entry {
        std::string origin;
        std::vector<origin::OriginInventoryEntry> entries;
        rt::Clock::time_point taken;
        std::size_t limit = 0;
    };
    std::optional<Entry> entry;
};
rt::Guarded<InventoryMemo>& inventory_memo();

// The memoised listing of `origin` cut to `limit`, when it is at most
// `max_age` old on `clock` and covers the request (taken with a limit of at
// least `limit`, or complete: fewer entries than its own limit). A poisoned
// memo is a miss.
std::optional<std::vector<origin::OriginInventoryEntry>> inventory_cache_get(std::string_view origin, std::size_t limit,
                                                                             rt::Clock::duration max_age,
                                                                             rt::Clock& clock);
// Replaces the memo with this listing, taken now on `clock`; a poisoned memo
// is left as it is.
void inventory_cache_put(std::string origin, std::vector<origin::OriginInventoryEntry> entries, std::size_t limit,
                         rt::Clock& clock);

// Forgets the memoised origin listing and the memoised origin probe, so the
// next inventory and status read the origin afresh.
void cache_status_invalidate();

// At session start: resolves the model cache paths on the blocking pool (an
// unreadable manifest or worker state counts as absent), then runs the
// serialised inventory scan, queued behind any scan that holds the inventory lock, which
// replaces the process-wide cache-inventory snapshot; a poisoned snapshot
// lock leaves it as it was. The origin memo ages on the context's clock.
boost::asio::awaitable<void> refresh_cache_inventory(const ModuleContext& context);

}  // namespace corvane::cache
