// The audit and clean-up of the primary model cache: "cmd:list_unowned_models"
// lists repository folders this worker does not own, and
// "cmd:delete_unowned_model", "cmd:delete_cached_model" and
// "cmd:delete_cached_model_files" (one GGUF quantisation group) delete.
//
// Every deletion first takes the workload census and touches nothing until
// it has it, so a model a running engine names is never removed, and a Docker
// daemon that cannot be asked stops the deletion. Each deletion's file work
// (checks, size, removal, lock and marker) is one job on the blocking pool
// that holds the repository's in-use mark: a command dropped at session end
// cannot leave a removed folder with its ownership lock beside it. The models
// event and the storage status follow a successful deletion only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"

namespace corvane::staging {

inline constexpr std::string_view kCensusUnavailable = "workload census unavailable, nothing deleted: {}";

// What the running engine workloads name: the process workloads' command
// lines under the process runtime, else those of the running managed engine
// containers. Fails with docker_client_connect's text when Docker cannot be
// reached, and with kCensusUnavailable when the listing fails.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> deletion_workload_census(
    const ModuleContext& context);

// A "crvn/" repository whose ref revision does not read or whose private
// metadata for it is not valid; false for every other id.
// Blocking: file I/O.
bool private_identity_invalid(const std::filesystem::path& repo_folder, std::string_view repo_id);

// {"models": [{hfRepo, revision, path, sizeGb, lastModifiedAt, reason}],
// "totalGb"} of the primary hub, in folder-name order.
// Blocking: file I/O.
boost::json::object list_unowned_models_blocking(const std::filesystem::path& manifest_path);

// The three deletions and the listing as commands.
boost::asio::awaitable<ModuleResult> list_unowned_models(boost::json::value payload,
                                                         std::shared_ptr<const ModuleContext> context);
boost::asio::awaitable<ModuleResult> delete_unowned_model(boost::json::value payload,
                                                          std::shared_ptr<const ModuleContext> context);
boost::asio::awaitable<ModuleResult> delete_cached_model(boost::json::value payload,
                                                         std::shared_ptr<const ModuleContext> context);
boost::asio::awaitable<ModuleResult> delete_cached_model_files(boost::json::value payload,
                                                               std::shared_ptr<const ModuleContext> context);

// After the cache changed on disk: forgets the memoised statuses, computes
// the disk and origin statuses afresh and publishes the storage status.
boost::asio::awaitable<void> storage_changed(std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
