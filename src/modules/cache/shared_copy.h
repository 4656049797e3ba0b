// Bringing a model that already sits in another hub on this host (a shared or
// referenced cache, a mounted origin) into a cache without a network transfer.
//
//   copy_repo_from_shared_cache   one repository, through a resumable staging
//                                 directory beside the destination, renamed
//                                 into place at the end
//   link_or_copy_tree             a synchronous tree copy that hard-links each
//                                 file when it can and copies bytes otherwise
//
// Both keep the hub layout, symbolic links included, so a copied snapshot
// still points into its own blobs. Copy destinations are opened with
// O_NOFOLLOW after removing any link found there, so a link planted in the
// cache never redirects a write; sources that are neither directories, links
// nor regular files (a FIFO, a device) are refused without blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"
#include "framework/activity.h"
#include "framework/error_report.h"
#include "modules/bandwidth/bandwidth_limiter.h"

namespace corvane::cache {

inline constexpr std::string_view kStagingIdentityName = ".crvn-staging-revision";
inline constexpr std::string_view kStagingInfix = ".staging-tmp-";
inline constexpr std::string_view kLinkingPhase = "linking from referenced cache";
inline constexpr std::string_view kNotOwnedRefusal = "refusing to write into a model cache not owned by Corvane";
inline constexpr int kMaxTreeDepth = 16;

class CopyPublishError {
public:
    enum class Kind {
        CopyFailed,        // "copy failed: {text}"
        CopyIo,            // "copy failed: {system error}"
        CopyStep,          // "{step}: {system error}"
        RevisionConflict,  // "publish conflict: destination already holds revision {}"
        CopyMessage,       // the text
        CopyCancelled,     // "copy failed: Model transfer cancelled by the operator"
        CopyPanicked,      // "copy task panicked: {}"
    };

    static CopyPublishError failed(std::string text) { return {Kind::CopyFailed, std::move(text)}; }
    static CopyPublishError io(IoError cause) { return {Kind::CopyIo, {}, std::move(cause)}; }
    static CopyPublishError step(std::string step, IoError cause) {
        return {Kind::CopyStep, std::move(step), std::move(cause)};
    }
    static CopyPublishError conflict(std::string revision) { return {Kind::RevisionConflict, std::move(revision)}; }
    static CopyPublishError message(std::string text) { return {Kind::CopyMessage, std::move(text)}; }
    static CopyPublishError cancelled() { return {Kind::CopyCancelled, {}}; }
    static CopyPublishError panicked(std::string failure) { return {Kind::CopyPanicked, std::move(failure)}; }

    Kind kind() const { return kind_; }
    // The text, the step, the conflicting revision or the task's failure.
    const std::string& detail() const { return detail_; }
    const std::optional<IoError>& cause() const { return cause_; }
    std::string display() const;

private:
    CopyPublishError(Kind kind, std::string detail, std::optional<IoError> cause = std::nullopt)
        : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string detail_;
    std::optional<IoError> cause_;
};

// storage.origin for the copy failures, unhandled for a panicked task, none
// otherwise; by kind alone.
std::optional<ErrorCategory> copy_publish_error_category(const CopyPublishError& error);

enum class CopyProgressEvent {
    Present = 0,       // bytes already in the staging directory at the start
    Written = 1,       // bytes just written
    Recopied = 2,      // a file counted as present is copied again from zero
    StagingReset = 3,  // a stale staging directory was removed (no bytes)
};
// Called on the copying threads (the blocking pool included); must not block.
using CopyProgressSink = std::function<void(CopyProgressEvent, std::uint64_t bytes)>;

// Copies the repository at `source` into `destination` (a repository folder
// in a hub) through `destination` + ".staging-tmp-" + revision, resuming a
// staging directory of the same revision, and renames it into place. A
// destination that already holds the revision is success; another revision is
// a conflict. An incomplete destination is replaced only when it carries the
// ownership lock or is an empty directory. The staged tree is flushed before
// its rename ("flush staged dir failed") and the hub after it ("flush hub dir
// failed"). Calls for one destination in this
// process run one after another. The limiter (when given) paces every chunk.
boost::asio::awaitable<std::expected<void, CopyPublishError>> copy_repo_from_shared_cache(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter, CopyProgressSink sink);

// Bytes of `source`'s regular files already present in `destination`: per
// file the smaller of the two sizes, links not followed, saturating.
// "source tree too deep" below 16 levels.
// Blocking: walks both trees.
std::expected<std::uint64_t, CopyPublishError> tree_bytes_present(const std::filesystem::path& source,
                                                                  const std::filesystem::path& destination, int depth);

// Copies `source` into `destination`: directories recursively (at most 16
// levels), links as links with the same target text, files resumed from the
// destination's length at explicit offsets (a longer destination file is
// copied afresh, a complete one skipped, an empty source gives an empty
// file). Permissions are not copied. Once the tree is copied, every link in
// `destination` (those an earlier attempt left included) must resolve inside
// the tree through the others, or the copy fails with "copy failed: source
// symlink {path} escapes the repository". Disk work runs on the blocking pool.
boost::asio::awaitable<std::expected<void, CopyPublishError>> copy_tree_resumable(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter, CopyProgressSink sink, int depth = 0);

struct LinkOrCopyContext {
    // Read before every entry and chunk; set, the copy ends as cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Linked or copied bytes are added under kLinkingPhase against `total`.
    const ActivityReporter* reporter = nullptr;
    std::uint64_t total = 0;
};

// Hard-links each file of `source` into `destination`, copying the bytes (and
// then the permission bits) where the link fails, e.g. across file systems.
// An entry already at a file's destination is replaced, never written through.
// The copied links are judged together at the end; a link escaping through
// the others fails the copy, and the links made are removed again.
// Blocking: file I/O for the whole tree.
std::expected<void, CopyPublishError> link_or_copy_tree(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination,
                                                        const LinkOrCopyContext& context);

}  // namespace corvane::cache
