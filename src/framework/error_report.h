// The process-wide error-report queue.
//
// Any thread may file a report at any time, including a fatal-failure hook
// running while another thread holds the queue lock, so filing only ever tries
// the lock and never waits or does I/O. Identical reports (same category, name
// and message) merge into one entry with an occurrence count; at most 64
// entries are kept, the oldest evicted. Every report that cannot be kept is
// counted in `dropped`, which travels with the next report sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/ws_message.h"

namespace corvane {
struct ModuleContext;
class OutboundSender;
}  // namespace corvane

namespace corvane {

enum class ErrorCategory : std::uint8_t {
    Unhandled = 0,
    GpuUnknownModel = 1,
    GpuNvml = 2,
    HardwareRgb = 3,
    HardwareHost = 4,
    Docker = 5,
    EngineLaunch = 6,
    BenchArtifact = 7,
    ModelTransfer = 8,
    StorageOrigin = 9,
    StorageDisk = 10,
    WorkerLink = 11,
    Proxy = 12,
    Db = 13,
    CentralLink = 14,
};

std::string_view error_category_wire(ErrorCategory category);

struct ErrorReport {
    ErrorCategory category = ErrorCategory::Unhandled;
    std::string name;                           // at most 200 bytes
    std::string message;                        // at most 4000 bytes
    std::vector<std::string> frames;            // at most 8, each at most 400 bytes
    std::optional<boost::json::value> context;  // null is stored as absent
    std::uint32_t occurrences = 1;
};

inline constexpr std::size_t kErrorReportCapacity = 64;
inline constexpr std::size_t kErrorReportNameMax = 200;
inline constexpr std::size_t kErrorReportMessageMax = 4000;
inline constexpr std::size_t kErrorReportFramesMax = 8;
inline constexpr std::size_t kErrorReportFrameMax = 400;
inline constexpr std::uint32_t kErrorReportSendClamp = 1'000'000;

// What one sending pass takes out of the queue: the reports (oldest first,
// occurrences clamped) and the dropped count that travels with the first one.
struct ErrorReportBatch {
    std::vector<ErrorReport> reports;
    std::uint32_t dropped = 0;
};

class ErrorReportQueue {
public:
    // Files a report. False only when the queue lock was busy and the report
    // was counted as dropped.
    bool capture(ErrorCategory category, std::string_view name, std::string_view message,
                 std::vector<std::string> frames = {}, std::optional<boost::json::value> context = std::nullopt);
    bool capture_plain(ErrorCategory category, std::string_view name, std::string_view message) {
        return capture(category, name, message);
    }

    // Puts unsent reports back behind those filed since, and adds `dropped`.
    void requeue(std::vector<ErrorReport> reports, std::uint32_t dropped);

    // Takes every queued report for sending, with the dropped count; none when
    // the lock is busy or the queue is empty (the count then stays). Counts
    // above the send clamp are clamped and the excess kept for later passes.
    std::optional<ErrorReportBatch> take_for_sending();

    std::uint32_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // A copy of the queue, for status and tests; none when the lock is busy.
    std::optional<std::vector<ErrorReport>> snapshot() const;

    // The queue's lock is a flag that is only ever tried, never waited for, so
    // a holder on the same thread (a failure while draining) reads as busy.
    class TryLock {
    public:
        explicit TryLock(std::atomic<bool>& flag)
            : flag_(flag), owned_(!flag.exchange(true, std::memory_order_acquire)) {}
        ~TryLock() {
            if (owned_) flag_.store(false, std::memory_order_release);
        }
        TryLock(const TryLock&) = delete;
        TryLock& operator=(const TryLock&) = delete;
        bool owns_lock() const { return owned_; }

    private:
        std::atomic<bool>& flag_;
        bool owned_;
    };

    // Held by tests to exercise the busy-lock paths.
    TryLock hold_lock_for_tests() { return TryLock(locked_); }

private:
    void append_locked(ErrorReport report);

    mutable std::atomic<bool> locked_{false};
    std::deque<ErrorReport> queue_;
    std::atomic<std::uint32_t> dropped_{0};
};

// The process's queue, created on first use and never destroyed.
ErrorReportQueue& error_report_queue();

bool error_report_capture(ErrorCategory category, std::string_view name, std::string_view message,
                          std::vector<std::string> frames = {},
                          std::optional<boost::json::value> context = std::nullopt);
bool error_report_capture_plain(ErrorCategory category, std::string_view name, std::string_view message);

inline constexpr std::string_view kErrorReportType = "worker:error_report";

// "worker:error_report" {nodeId, tag, name, message, frames, context (only
// when given), occurrences, dropped}.
WsMessage error_report_message(std::string_view node_id, const ErrorReport& report, std::uint32_t dropped);

// One sending pass: nothing while the outbound queue is closed; otherwise
// every queued report goes out without waiting, the first carrying the
// dropped count. A report the outbound queue refuses goes back to the queue
// with every later one and the count not yet sent.
void error_report_send_pass(ErrorReportQueue& queue, const OutboundSender& outbound, std::string_view node_id);

// The session's sender: a pass at once, then every 30 s on the context's
// clock (missed passes are caught up), until the session aborts it.
boost::asio::awaitable<void> error_report_task(std::shared_ptr<const ModuleContext> context);
// The same over another queue (tests).
boost::asio::awaitable<void> error_report_task(std::shared_ptr<const ModuleContext> context, ErrorReportQueue& queue);

}  // namespace corvane
