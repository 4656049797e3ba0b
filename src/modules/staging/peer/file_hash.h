// Proving a fetched file against the plan's digest (SHA-256 or git's blob
// SHA-1), and hashing ranges of a file for the download's running digest.
// All file reads run on the blocking pool and look at their stop flags
// before every read, so a cancelled stage or a dropped owner stops them
// within one read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "args_map/launch_recipe.h"
#include "base/digest.h"
#include "modules/staging/peer/transfer_error.h"
#include "modules/staging/stage_operation.h"
#include "modules/staging/transfer_progress.h"

namespace corvane::staging {

inline constexpr std::size_t kHashBufferSize = 1024 * 1024;
inline constexpr std::size_t kPrefixHashReadSize = 8 * 1024 * 1024;

using HashAlgorithm = args_map::ModelFileIntegrity::Algorithm;

// Flags a file read checks before every read; either may be null. `cancel`
// is the stage's (e.g. aliasing the operation's `cancelled`), `stop` the
// owner's, set when the owner ends or is dropped.
struct HashStopFlags {
    std::shared_ptr<const std::atomic<bool>> cancel{};
    std::shared_ptr<const std::atomic<bool>> stop{};

    bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
    bool stopped() const { return stop && stop->load(std::memory_order_acquire); }
};

struct HashJob {
    std::filesystem::path path;
    HashAlgorithm algorithm = HashAlgorithm::Sha256;
    // The plan's digest text, compared ignoring ASCII case.
    std::string expected_digest;
    // The planned size (already found equal to the file's); the git blob
    // header names it.
    std::uint64_t size = 0;
    // Marked verifying under `progress_path` while the file is read.
    std::shared_ptr<TransferProgress> progress{};
    std::string progress_path{};
    // Its cancelled flag is read before every read.
    std::shared_ptr<StageOperation> operation{};
    // Held while the job runs, released when it ends.
    std::optional<TransferPermit> permit{};
};

// "sha256" or "git blob sha1".
std::string_view hash_algorithm_name(HashAlgorithm algorithm);

// Reads the file once in 1 MiB reads and compares. Errors: Io "open for
// hashing: {}" / "hash read: {}", Cancelled, Integrity "{} mismatch",
// HashTask "hash task failed: {}" when the pool job fails. Dropping the
// awaiting coroutine stops the read at its next block.
boost::asio::awaitable<std::expected<void, StagingTransferError>> hash_and_verify(HashJob job);

// The same on the calling thread. Blocking.
std::expected<void, StagingTransferError> hash_and_verify_blocking(HashJob& job, const HashStopFlags& flags);

// How a range read ended when it did not complete.
enum class RangeHashEnd : std::uint8_t { Cancelled, Stopped, Failed };
struct RangeHashError {
    RangeHashEnd end = RangeHashEnd::Failed;
    std::string text{};  // "open ...: {}" / "seek ...: {}" / "read ...: {}" for Failed
};

// Feeds exactly `length` bytes of `path` from `offset` into `state`, in reads
// of at most `buffer.size()` bytes (the caller's buffer, e.g. 8 MiB, reused
// across calls). Before every read: `flags.cancelled()` ends it with
// Cancelled, `flags.stopped()` with Stopped. A file shorter than the range
// is Failed. Opened with O_NOFOLLOW. Blocking.
std::expected<void, RangeHashError> hash_file_range_blocking(const std::filesystem::path& path, std::uint64_t offset,
                                                             std::uint64_t length, Sha256& state,
                                                             std::span<std::byte> buffer, const HashStopFlags& flags);

// Sets a stop flag when it goes, for the owner of a running read.
class StopOnDrop {
public:
    explicit StopOnDrop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    StopOnDrop(StopOnDrop&& other) noexcept = default;
    StopOnDrop& operator=(StopOnDrop&&) = delete;
    ~StopOnDrop() {
        if (flag_) flag_->store(true, std::memory_order_release);
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace corvane::staging
