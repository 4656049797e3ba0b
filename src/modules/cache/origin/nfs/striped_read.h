// Copying one byte range of one file of an NFS shared origin into a local
// partial file, in 1 MiB stripes fetched by several readers at once, each
// over its own connection.
//
//   auto done = co_await nfs_striped_read_file(settings, handle, start, end, partial, "model.safetensors",
//                                              limiter, [&](std::uint64_t n) { progress += n; });
//
// The range is [start, end). From start 0 the partial file is created or
// truncated; a resume passes the partial file's current length as `start`,
// and a file of any other length fails "open partial file: holds {} bytes,
// resume expected {}" instead of being extended with a hole or overwritten.
// Each stripe is written at its own offset of the file (the file mirrors the
// origin file from offset 0), by the writer alone, in stripe order, so the
// file always holds a complete prefix that a later call resumes from.
//
// Readers: the first starts at once; the ramp (ramp_evaluate below) adds one
// at a time while the newest one pays for itself and freezes after the first
// one that does not. 32 permits bound the stripes being read or waiting to be
// written (32 MiB). Every failure ends the whole read with one text and stops
// every reader: "open partial file: {}", "write partial file: {}", "flush
// partial file: {}", "nfs origin: striped readers stalled" (no stripe for
// 60 s), "nfs origin: striped readers stopped early", or a reader's connect
// or read error. Stripes written stay; stripes read but not written are
// dropped.
//
// Waits (the stall limit, the ramp's windows) run on the clock of `options`,
// which the readers' connections use too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/manifest.h"
#include "rt/clock.h"
#include "rt/queue.h"
#include "rt/semaphore.h"

namespace corvane::cache::origin::nfs {

inline constexpr std::uint64_t kStripeSize = 1048576;
inline constexpr std::size_t kStripePermits = 32;
inline constexpr std::size_t kMaxStripeReaders = 6;
// Growth needs more than this many stripes still to be written.
inline constexpr std::uint64_t kGrowthMinStripesLeft = 32;
inline constexpr std::chrono::milliseconds kRampMinWindow{400};
inline constexpr double kLimiterCapRatio = 0.9;
// A newcomer stays only for a rate above this multiple of the best one.
inline constexpr double kNewcomerGain = 1.12;
inline constexpr std::chrono::seconds kStripeStallLimit{60};

inline constexpr std::string_view kStripedReadersStalled = "nfs origin: striped readers stalled";
inline constexpr std::string_view kStripedReadersStoppedEarly = "nfs origin: striped readers stopped early";

// The stripes of [start, end): stripe i begins at start + i * kStripeSize
// and reaches the next stripe or the end.
struct StripePlan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    std::uint64_t count() const { return (end - start + kStripeSize - 1) / kStripeSize; }
    std::uint64_t offset(std::uint64_t index) const { return start + index * kStripeSize; }
    std::uint64_t length(std::uint64_t index) const;
};

// --- the ramp -----------------------------------------------------------

// What the writer knows of the ramp between windows.
struct RampState {
    std::size_t readers = 1;
    // Bytes per second; the best window rate seen without a newcomer on trial.
    double best_rate = 0;
    // A newcomer is on trial for the current window.
    bool judging = false;
    // No more growth in this call.
    bool frozen = false;
};

struct RampWindow {
    std::uint64_t bytes = 0;
    double elapsed_secs = 0;
    std::uint64_t stripes_left = 0;
    // The limiter's current limit in bytes per second (0: none); no value
    // without a limiter.
    std::optional<std::uint64_t> limiter_limit;
};

enum class RampAction {
    Keep,    // readers unchanged
    Grow,    // spawn reader number `state.readers`; the count becomes `next.readers`
    Retire,  // the newest reader leaves; the ramp is frozen
};

struct RampDecision {
    RampAction action = RampAction::Keep;
    RampState next;
    double rate = 0;
    bool capped_by_limiter = false;
    bool can_grow = false;
};

// Whether a window is due: at least kRampMinWindow passed and stripes remain.
bool ramp_window_due(std::chrono::nanoseconds elapsed, std::uint64_t stripes_left);
// The ramp's verdict on one window; pure, the writer applies and logs it.
RampDecision ramp_evaluate(const RampState& state, const RampWindow& window);
// Bytes per second as MB/s (10^6 bytes) rounded to two decimals, for events.
double rate_mbps(double bytes_per_second);

// --- readers and writer ------------------------------------------------

// One stripe on its way to the writer; its permit goes back once written.
struct StripeResult {
    std::uint64_t index = 0;
    std::string bytes;
    rt::Semaphore::Permit permit;
};
using StripeMessage = std::expected<StripeResult, std::string>;
// Room for every stripe the permits allow plus one error per reader, so a
// reader's send never waits.
inline constexpr std::size_t kStripeQueueCapacity = kStripePermits + kMaxStripeReaders + 2;

// What the readers and the writer share. `target` is written by the writer
// alone (release) and read by readers before each stripe (acquire).
struct StripeShared {
    explicit StripeShared(StripePlan plan) : plan(plan) {}

    const StripePlan plan;
    std::atomic<std::uint64_t> next_stripe{0};
    std::atomic<std::size_t> target{1};
    rt::Semaphore permits{kStripePermits};
    rt::BoundedQueue<StripeMessage> results{kStripeQueueCapacity};
    // Readers not yet ended; the last one to end closes `results`. The
    // writer counts a reader before spawning it.
    std::atomic<std::size_t> live_readers{0};

    // Stripe buffers the writer has emptied, filled again by the readers: a
    // fresh mebibyte per stripe costs its page faults and its unmapping.
    // Holds at most kStripePermits of them.
    std::string take_spare();
    void give_spare(std::string bytes);

private:
    std::mutex spare_mutex_;
    std::vector<std::string> spare_;
};

using StripeProgress = std::function<void(std::uint64_t bytes)>;

// The partial file, open for the writer. Blocking.
class PartialFile {
public:
    // From start 0 creates (mode 0666 before the umask) or truncates the
    // file; otherwise the file must exist and its length must be `start`,
    // and a refused resume leaves the path as it found it.
    static std::expected<PartialFile, std::string> open_blocking(const std::filesystem::path& path,
                                                                 std::uint64_t start);
    PartialFile(PartialFile&&) noexcept;
    PartialFile& operator=(PartialFile&&) noexcept;
    ~PartialFile();

    std::expected<void, std::string> write_at_blocking(std::uint64_t offset, const std::string& bytes);
    // Closes the file, reporting what the close reports.
    std::expected<void, std::string> flush_blocking();

private:
    explicit PartialFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The writer: takes results from `shared.results` until every stripe of
// the plan is in the file, runs the ramp, and calls `spawn_reader(k)` for
// each reader it adds (after counting it in `live_readers`).
struct StripeWriterEnv {
    std::shared_ptr<StripeShared> shared;
    std::shared_ptr<PartialFile> file;
    std::string label;
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
    StripeProgress progress;
    std::function<void(std::size_t reader)> spawn_reader;
    rt::Clock* clock = &rt::system_clock();
};
boost::asio::awaitable<std::expected<void, std::string>> write_stripes(StripeWriterEnv env);

// One reader: connects its own origin and reads stripes until none is left,
// the target retires it, the permits close or a failure ends it.
boost::asio::awaitable<void> stripe_reader_task(std::shared_ptr<StripeShared> shared, std::size_t k,
                                                manifest::NfsOrigin settings, FileHandle file, ConnectOptions options);

boost::asio::awaitable<std::expected<void, std::string>> nfs_striped_read_file(
    manifest::NfsOrigin settings, FileHandle file, std::uint64_t start, std::uint64_t end,
    std::filesystem::path partial_path, std::string label, std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
    StripeProgress progress, ConnectOptions options);

}  // namespace corvane::cache::origin::nfs
