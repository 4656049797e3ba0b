// Staging a model from the controller's per-file source plan (the origin,
// LAN peers, upstream): the plan's files fetched into a private staging
// directory and published into the repository's snapshot.
//
// The plan is checked whole before anything is touched. The staging
// directory "<hub>/.staging-tmp/<folder>/<revision>" (in the shared origin
// "<revision>.<node id>") outlives a failure, so
// the next attempt counts what is there (finished files, partial files and
// their range records) and fetches and reserves only the rest. At most
// kPlanFetchesInFlight files are fetched at once; the first failure drops
// the others at their current await. In the shared origin, which other
// nodes write, the hub is opened from the origin's root (a link there is
// refused), each staging component by descriptor (a link there is replaced
// by a real directory), and the fetches and the publication name their
// directories through those descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "args_map/launch_recipe.h"
#include "modules/staging/peer/file_fetch.h"
#include "modules/staging/peer/transfer_error.h"
#include "modules/staging/stage_model.h"

namespace corvane::staging {

inline constexpr std::size_t kPlanFetchesInFlight = 3;
inline constexpr std::string_view kPlanStagingDirName = ".staging-tmp";

// The dominant source ("origin", "peer" or "upstream"), or the failure text
// "Model \"{}\" immutable source plan failed: {}".
boost::asio::awaitable<std::expected<std::string, std::string>> stage_from_source_plan(const StageModelRequest& request,
                                                                                       std::filesystem::path hub,
                                                                                       std::filesystem::path repo_dir);

// The same with the fetch of one file replaced (tests drive the scheduling
// and the accounting without a network).
using PlanFileFetch =
    std::function<boost::asio::awaitable<std::expected<FileFetchResult, StagingTransferError>>(FileFetchRequest)>;
boost::asio::awaitable<std::expected<std::string, std::string>> stage_from_source_plan(const StageModelRequest& request,
                                                                                       std::filesystem::path hub,
                                                                                       std::filesystem::path repo_dir,
                                                                                       PlanFileFetch fetch);

// The name of the staging directory below "<hub>/.staging-tmp/<folder>": the
// revision, and in the shared origin, which every seeding node writes, the
// revision followed by "." and this node's id, so no two nodes reset, append
// to or remove each other's partial files.
std::string plan_staging_name(const std::string& revision, const std::string& node_id, bool shared);

// The name must be one path component; a node id that would make it more
// (or none) is refused as an invalid source before anything is touched.
std::expected<void, StagingTransferError> check_staging_name(std::string_view name);

// The checks a plan passes before anything is touched, in this order: an
// exact revision, at least one file, a 40- or 64-digit hexadecimal revision,
// then per file a canonical path, no repeat, a source, a digest of its
// algorithm's length in hexadecimal digits. Upper-case digits are accepted.
std::expected<void, StagingTransferError> check_source_plan(const args_map::ModelSourcePlan& plan,
                                                            const std::optional<std::string>& revision);

// Bytes of one planned file already in the staging directory: the bytes
// done of a usable range record beside it; else, with no record at all, the
// file's length capped at its planned size; with an unusable record, none
// (the download starts that file over).
// Blocking: reads the record and the file's metadata.
std::uint64_t plan_file_present_bytes_blocking(const std::filesystem::path& destination, std::uint64_t planned_size);

// "peer", "origin" or "upstream": peer, then origin, then upstream, each
// replacing the choice when its bytes are at least the choice's.
std::string dominant_source_label(const std::map<FetchSourceKind, std::uint64_t>& bytes_by_kind);

}  // namespace corvane::staging
