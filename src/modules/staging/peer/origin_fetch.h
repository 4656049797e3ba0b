// Copying one planned file from the node's shared origin (a mounted path or
// an NFS export) into its place in the staging directory, resuming what an
// earlier origin copy left.
//
//   auto copied = co_await fetch_from_origin({.origin = *request.shared_origin, .hf_repo = repo, ...});
//
// The origin file is "hub/<hub folder>/snapshots/<revision>/<relPath>" under
// the origin's root; its size must be the planned one before the destination
// is touched. What lies at the destination decides where the copy starts:
// - a partial with a parallel download's record beside it holds holes (zeros
//   where parts never arrived) even at full length, so both go and the copy
//   starts from 0;
// - a partial longer than planned goes too;
// - a full-length partial without a record is complete, the caller's
//   verification decides;
// - anything shorter is extended from its end.
// Bytes are written at their own offsets (never appended), so a write job of
// a dropped copy that finishes late cannot land after what a later copy wrote.
//
// Mounted path: one reused 1 MiB buffer; every read and every write is its
// own blocking job, the stage's limiter paces each chunk. NFS: a connection
// for this attempt, closed after it; 8 MiB or more still missing go to the
// striped reader, less to sequential reads of the origin's read size.
// Progress is reported through the sink ("shared"). Failures are Origin
// errors with the step's text; a cancelled stage is Cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/manifest.h"
#include "modules/staging/file_progress_sink.h"
#include "modules/staging/peer/transfer_error.h"
#include "modules/staging/stage_operation.h"

namespace corvane::staging {

inline constexpr std::string_view kOriginSizeDiffers = "origin file size differs from the plan";
inline constexpr std::string_view kNfsHubVanished = "nfs origin: hub dir vanished";
// Missing bytes from which an NFS origin copy goes to the striped reader.
inline constexpr std::uint64_t kOriginStripedThreshold = 8388608;
inline constexpr std::size_t kOriginCopyBufferSize = 1048576;

struct OriginFileFetch {
    manifest::SharedOrigin origin;
    std::string hf_repo;
    std::string revision;
    // Already checked canonical by the plan.
    std::string rel_path;
    std::uint64_t size_bytes = 0;
    std::filesystem::path destination;
    // Never null; made for the source name "shared".
    std::shared_ptr<const FileProgressSink> sink;
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter{};
    // Its cancellation stops the striped reader, which knows nothing of it.
    std::shared_ptr<StageOperation> operation{};
};

// Success: the destination holds sizeBytes bytes (not yet verified).
boost::asio::awaitable<std::expected<void, StagingTransferError>> fetch_from_origin(OriginFileFetch fetch);

}  // namespace corvane::staging
