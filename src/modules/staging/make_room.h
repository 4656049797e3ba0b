// Making room in the primary cache before a model is staged into it: when
// the disk would pass its budget or fall under its free-space floor, the
// controller is asked which cached models may go, and those are removed,
// least recently modified first, until there is room. Never fails staging:
// what cannot be freed is logged and staging goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module.h"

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

// Whether any census text contains the hub folder name or the repository id.
bool hub_dir_referenced_by_any(std::string_view folder_name, std::string_view repo_id,
                               std::span<const std::string> census);

// Folders held in the in-use registry are never offered. Publishes the
// "evicted" models event when anything was removed.
boost::asio::awaitable<void> make_room_for_model(MakeRoomRequest request,
                                                 std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
