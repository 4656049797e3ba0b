// Fetching one file of a per-file source plan into the model's staging
// directory: the controller's sources are tried in order (the shared origin,
// LAN peers with a transfer grant, upstream URLs) until one delivers a file
// of the planned size whose digest matches the plan. Dropping the fetch stops
// it at its current step and leaves the partial file for a later attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "args_map/launch_recipe.h"
#include "framework/module.h"
#include "http/client.h"
#include "modules/manifest.h"
#include "modules/staging/grant_refresh.h"
#include "modules/staging/peer/transfer_error.h"
#include "modules/staging/stage_operation.h"
#include "modules/staging/transfer_progress.h"

namespace corvane::staging {

enum class FetchSourceKind : std::uint8_t { Origin, Peer, Upstream };

// Keyed by the grant text as the plan wrote it.
using GrantTargets = std::map<std::string, std::shared_ptr<GrantRefreshTarget>, std::less<>>;

struct FileFetchRequest {
    args_map::ModelSourcePlanFile file;
    // The file goes to staging_dir / file.rel_path.
    std::filesystem::path staging_dir;
    std::string hf_repo;
    std::string revision;
    std::shared_ptr<http::TransferClient> client;
    std::optional<std::string> hf_token;
    std::shared_ptr<const GrantTargets> grants;
    std::shared_ptr<const ModuleContext> context;
    std::shared_ptr<StageOperation> operation;
    std::shared_ptr<TransferProgress> progress;
    std::optional<manifest::SharedOrigin> shared_origin;
};

struct FileFetchResult {
    FetchSourceKind kind = FetchSourceKind::Upstream;
    // The planned size.
    std::uint64_t bytes = 0;
};

boost::asio::awaitable<std::expected<FileFetchResult, StagingTransferError>> fetch_model_file(FileFetchRequest request);

inline constexpr std::string_view kPeerUrlInvalid = "peer model source URL is invalid";
inline constexpr std::string_view kPeerNeedsPlainHttp = "peer model source must use plain HTTP";
inline constexpr std::string_view kAllSourcesFailedWarning = "all controller-assigned sources failed for model file";
inline constexpr std::string_view kUpstreamUnauthorizedWarning = "upstream source refused the hub token";
// Files above this size are marked verifying at once.
inline constexpr std::uint64_t kVerifyingNowAbove = 16777215;

// `base_url` without its trailing '/' characters, then "/" and each component
// of `rel_path` with every byte but ASCII letters and digits as "%" and two
// upper-case hex digits. Pure.
std::string peer_file_url(std::string_view base_url, std::string_view rel_path);

// The plan's sources with `extra` inserted just before the first upstream
// source, or appended when there is none. Pure.
std::vector<args_map::ModelSourceRef> fetch_source_order(const std::vector<args_map::ModelSourceRef>& planned,
                                                         const std::vector<args_map::ModelSourceRef>& extra);

}  // namespace corvane::staging
