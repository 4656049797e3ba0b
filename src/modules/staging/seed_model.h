// Seeding: publishing a model this node holds completely into the node's
// shared origin, so the other nodes that read the origin find it there.
//
//   auto outcome = co_await seed_model_to_origin(payload, context);
//
// A mounted origin gets the repository folder through the shared-cache copy
// (a resumable staging directory renamed into place) and the ownership lock
// inside the folder. An NFS origin gets it uploaded into
// hub/<folder>.staging-tmp-<revision> (marked by its .crvn-staging-revision
// file, so a later attempt or command resumes it), renamed into place in one
// RENAME, with the lock beside the folder as hub/<folder>.crvn.lock; a failed
// attempt is retried, three attempts in all, 500 ms apart on the context's
// clock; a conflict with another revision ends the seed at once. Every NFS
// phase opens and closes its own connection.
//
// While it runs the command holds the repository's shared-origin target lock
// (so a retried command never rewrites the staging directory of a seed still
// running, nor renames a half-written tree into place) and its in-use mark;
// the activity it reports, the lock, the mark and a mounted origin's disk
// reservation end on every path, a dropped command included.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "json/decode.h"
#include "modules/cache/origin/nfs/write.h"
#include "modules/staging/command_error.h"
#include "modules/weights/weights_manifest.h"
#include "rt/clock.h"

namespace corvane::cache::origin {

inline constexpr std::string_view kSeedPhaseLabel = "publishing to shared cache";
inline constexpr std::string_view kSeedLockSource = "seed";
inline constexpr std::string_view kAlreadyPresentReason = "already present in the shared origin";
inline constexpr std::string_view kResumeWarning = "nfs origin: seed interrupted; resuming from the remote staging dir";
inline constexpr std::uint32_t kSeedAttempts = 3;
inline constexpr rt::Clock::duration kSeedRetryPause = std::chrono::milliseconds(500);
// A staging marker holds a revision; more than this is not one.
inline constexpr std::uint32_t kStagingMarkerReadBytes = 128;

struct SeedModelPayload {
    std::string hf_repo;
    std::optional<std::string> revision;
    std::optional<weights::WeightsManifest> manifest;
};

// The object form {hfRepo, revision?, manifest?} or the array form in that
// order; other keys are passed over.
std::expected<SeedModelPayload, json::Error> decode_seed_model_payload(json::Input in);

using SeedResult = std::expected<boost::json::value, staging::StagingCommandError>;

// The command "cmd:seed_model_to_origin": {seeded, hfRepo, revision,
// originPath} once published, {seeded: false, reason, hfRepo} when the
// origin already holds the repository at the requested revision (any when
// none is requested); a requested revision the origin does not hold is a
// conflict, never "already present".
boost::asio::awaitable<SeedResult> seed_model_to_origin(boost::json::value payload,
                                                        std::shared_ptr<const ModuleContext> context);

// The staging form of an origin error: its text, with its category when it
// has one, else a plain failure.
staging::StagingCommandError nfs_origin_error_to_stage_error(const cache::origin::nfs::NfsOriginError& error);

}  // namespace corvane::cache::origin
