// Staging a model from the controller's per-file source plan (the origin,
// LAN peers, upstream): the plan's files fetched into a private staging
// directory and published into the repository's snapshot.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/staging/stage_model.h"

namespace corvane::staging {

// The dominant source ("origin", "peer" or "upstream"), or the failure text
// "Model \"{}\" immutable source plan failed: {}".
boost::asio::awaitable<std::expected<std::string, std::string>> stage_from_source_plan(
    const StageModelRequest& request, std::filesystem::path hub, std::filesystem::path repo_dir);

}  // namespace corvane::staging
