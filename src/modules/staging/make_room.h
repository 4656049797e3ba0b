// Making room in the primary cache before a model is staged into it: when
// the disk would pass its budget or fall under its free-space floor, the
// controller is asked which cached models may go, and those are removed,
// least recently modified first, until there is room. Never fails staging:
// what cannot be freed is logged and staging goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"

namespace corvane::staging {

struct MakeRoomRequest {
    // The primary disk's budgetGb.
    std::optional<double> budget_gb;
    std::filesystem::path cache_root;
    // One text per running workload (its command line or container census
    // entry); a cached model any text names is never offered.
    std::vector<std::string> census;
    std::uint64_t needed_bytes = 0;
};

inline constexpr std::string_view kEvictedLog = "evicted to reclaim cache space";
inline constexpr std::string_view kEvictFailedLog = "failed to evict";
inline constexpr std::string_view kEvictionShortfallLog =
    "cache still over its limit after eviction — no more evictable models, proceeding anyway";
// At most this many models are offered to the controller in one request.
inline constexpr std::size_t kEvictionMaxCandidates = 512;

// One "models--" directory of a hub (links followed), as eviction sees it.
struct CachedModel {
    std::string folder;
    std::filesystem::path path;
    // dir_size_recursive: each blob once.
    std::uint64_t size = 0;
    std::int64_t modified_secs = 0;
    std::optional<std::string> repo_id;
    std::optional<std::string> revision;
    bool owned = false;
};

// The repository folders of the hub in listing order. Only directories count
// (links followed): the ownership locks beside the folders share their
// prefix but are no models. An unreadable hub lists none.
// Blocking: file I/O.
std::vector<CachedModel> list_cached_models_blocking(const std::filesystem::path& hub);
// A folder the worker holds right now (a staging, an import, a purge, a
// deletion), or let go of within the quiet period.
bool cache_folder_busy(const std::string& folder);
// A "<folder>.staging-tmp" sibling: a transfer under way, never a model.
bool is_staging_area(std::string_view folder);
// Removes a cached model's tree (a link there loses only itself), then its
// ownership lock and verification marker; the failure text, or none.
// Blocking: file I/O.
std::optional<std::string> remove_cached_model_blocking(const std::filesystem::path& path);

// Whether any census text contains the hub folder name or the repository id.
// An empty name or id matches nothing.
bool hub_dir_referenced_by_any(std::string_view folder_name, std::string_view repo_id,
                               std::span<const std::string> census);

// When the budget (budget_gb above 0) or the manifest's free-space floor
// (freeSpaceFloorGb above 0) would be passed once `needed_bytes` more are
// written, offers the controller the removable models of cache_root/hub
// (owned ones, any with allowUnmanaged; never one a census text names or one
// busy in the in-use registry), oldest modification first, and removes what
// it allows, in its order, until the deficit is covered. Publishes the
// "evicted" models event when anything was removed; logs the shortfall.
// Blocking work (listing, sizing, removal) runs on the blocking pool.
boost::asio::awaitable<void> make_room_for_model(MakeRoomRequest request, std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
