// Copying a model's whole hub repository (refs, blobs, snapshots with their
// links) from an NFS origin into "<repository folder>.staging-tmp", which
// survives interruptions: a later attempt, in this call or a later staging,
// resumes what is already there. The caller renames the staging directory
// onto the repository folder after success.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/manifest.h"
#include "modules/staging/stage_operation.h"
#include "modules/staging/transfer_progress.h"
#include "rt/clock.h"

namespace corvane::staging {

inline constexpr std::string_view kStagingTmpSuffix = ".staging-tmp";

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
};

// Up to three attempts; on success the staging directory holds the whole
// repository and no revision marker.
boost::asio::awaitable<std::expected<void, std::string>> fetch_nfs_repo(NfsRepoFetch fetch);

}  // namespace corvane::staging
