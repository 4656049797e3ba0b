// Copying a model's whole hub repository (refs, blobs, snapshots with their
// links) from an NFS origin into "<repository folder>.staging-tmp", which
// survives interruptions: a later attempt, in this call or a later staging,
// resumes what is already there. The caller renames the staging directory
// onto the repository folder after success.
//
//   NfsRepoFetch fetch{origin, "org/name", "models--org--name", hub / "models--org--name", sink, op};
//   auto fetched = co_await fetch_nfs_repo(std::move(fetch));   // then rename nfs_repo_staging_dir(...)
//
// One attempt: connect, find "hub" and the folder, read its ref revision,
// walk the folder, check the listing (below), wipe a staging directory of
// another revision (marked by ".crvn-staging-revision" while incomplete),
// create the remote directories, fetch the regular files at most three at a
// time in listing order (8 MiB or more still to read: the striped reader;
// less: sequential reads paced by the operation's limiter), recreate the
// links and remove the marker. Up to three attempts, 500 ms apart on the
// given clock; a cancelled operation ends the call at once with
// "Model transfer cancelled by the operator".
//
// The origin is input: every remote path must be canonical and relative,
// every entry's parent must be a listed directory, no path may repeat, and a
// link's target must be relative and stay inside the repository folder when
// resolved from the link's own directory. Local files are opened without
// following links, and whatever stands where a file or a directory belongs
// (a link, a directory, a file) is removed first, so nothing is written
// outside the staging directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/origin/nfs/walks.h"
#include "modules/manifest.h"
#include "modules/staging/stage_operation.h"
#include "modules/staging/transfer_progress.h"
#include "rt/clock.h"

namespace corvane::staging {

inline constexpr std::string_view kStagingTmpSuffix = ".staging-tmp";
inline constexpr std::string_view kStagingRevisionMarker = ".crvn-staging-revision";
inline constexpr std::string_view kNfsOriginPathLabel = "nfs origin path";
inline constexpr std::string_view kSymlinkEscapesRepository = "nfs origin: symlink escapes the repository";
inline constexpr std::string_view kNfsFetchResuming =
    "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir";
inline constexpr std::uint32_t kNfsFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kNfsFetchPause{500};
inline constexpr std::size_t kNfsFilesInFlight = 3;
// Bytes still to read from which a file goes to the striped reader.
inline constexpr std::uint64_t kNfsStripedThreshold = 8388608;

// How a file's missing bytes were read.
enum class NfsFileRead : std::uint8_t { Striped, Sequential };

struct NfsRepoFetch {
    manifest::NfsOrigin origin;
    std::string repo_id;
    // "models--org--name".
    std::string folder_name;
    std::filesystem::path repo_dir;
    RepoProgressSink progress;
    // Cancellation and the byte-rate limiter; none in tests of the fetch alone.
    std::shared_ptr<StageOperation> operation;
    // The pause between attempts.
    rt::Clock* clock = &rt::system_clock();
    // Told, from any thread, how each file with bytes to read is read.
    std::function<void(const std::string& path, NfsFileRead how)> on_file_read;
};

// "<repo_dir>.staging-tmp".
std::filesystem::path nfs_repo_staging_dir(const std::filesystem::path& repo_dir);

// Whether `target`, read from the directory of the link at `link_path` (both
// relative to the repository folder), names something inside the folder:
// relative, no NUL, and no ".." ever climbing above the folder. Pure.
bool nfs_link_target_stays_inside(std::string_view link_path, std::string_view target);

// The checks a remote listing passes before any of it is joined to the
// staging directory (see the header comment). Pure.
std::expected<void, std::string> nfs_repo_listing_check(const cache::origin::nfs::RepoTreeListing& listing);

// Up to three attempts; on success the staging directory holds the whole
// repository and no revision marker. A given operation is held by a
// transfer permit until every file job of the call has ended.
boost::asio::awaitable<std::expected<void, std::string>> fetch_nfs_repo(NfsRepoFetch fetch);

}  // namespace corvane::staging
