// "cmd:app_launch": one companion application container created and started,
// with a private data directory under the apps data root bind-mounted into it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/apps/rules.h"

namespace corvane::apps {

inline constexpr std::string_view kWholeAppsRootRefused = "refusing to bind the whole apps data root";

// Whether `policy` is one of Docker's restart policy names, exactly.
bool is_restart_policy(std::string_view policy);

// The container definition Docker's create call takes.
boost::json::object app_container_definition(const LaunchPayload& payload, std::string_view canonical_data_dir);

// The request that creates a missing application network with Docker's
// defaults (a bridge network).
boost::json::object app_network_create_request(std::string_view network);

// Creates `data_dir` (the data root joined with `data_subdir`) and its missing
// parents and sets its mode to 0700. Below `apps_root` every component is
// opened without following links; a component that is a link is followed only
// when it resolves inside the apps root, otherwise the launch is refused
// naming where it resolves. A data directory that turns out to be the apps
// root itself (device and inode) is refused before its mode is touched. So
// nothing outside the apps root is created or re-moded, and the root keeps its
// mode, whatever links lie under it.
// Blocking: file-system work.
std::expected<void, ModuleError> prepare_app_data_dir_blocking(const std::filesystem::path& apps_root,
                                                               const std::filesystem::path& data_dir,
                                                               std::string_view data_subdir);

// True when Docker can inspect the network by that name; false on any error.
boost::asio::awaitable<bool> app_network_exists(docker_api::SharedDockerClient client, std::string network);

boost::asio::awaitable<ModuleResult> app_launch(boost::json::value payload,
                                                std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::apps
