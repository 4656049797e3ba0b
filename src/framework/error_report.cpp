/*
 * Merges failures into a bounded in-memory queue and passes them to the outbound queue every 30
 * seconds. Filing either raises the count of a matching entry or appends a new one. A sending pass
 * empties the queue, turns each report into an event and puts back whatever the outbound queue
 * refuses. The entries are guarded by a flag that is only tried, while the dropped counter is a
 * separate atomic, so a loss can be counted even when the flag is busy.
 */
#include "framework/error_report.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/text.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "rt/interval.h"

namespace corvane {

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
constexpr std::chrono::seconds kSendEvery{30};

// Compares with the room left, since a + b itself could wrap. With a at kMax - 1 and b at 3 the
// room is 1, so the result is kMax.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

std::string_view error_category_wire(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::Unhandled: return "unhandled";
        case ErrorCategory::GpuUnknownModel: return "gpu.unknown_model";
        case ErrorCategory::GpuNvml: return "gpu.nvml";
        case ErrorCategory::HardwareRgb: return "hardware.rgb";
        case ErrorCategory::HardwareHost: return "hardware.host";
        case ErrorCategory::Docker: return "docker";
        case ErrorCategory::EngineLaunch: return "engine.launch";
        case ErrorCategory::BenchArtifact: return "bench.artifact";
        case ErrorCategory::ModelTransfer: return "model.transfer";
        case ErrorCategory::StorageOrigin: return "storage.origin";
        case ErrorCategory::StorageDisk: return "storage.disk";
        case ErrorCategory::WorkerLink: return "worker.link";
        case ErrorCategory::Proxy: return "proxy";
        case ErrorCategory::Db: return "db";
        case ErrorCategory::CentralLink: return "central.link";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "unhandled";
}

// The caller must already own the lock. Eviction comes before the push, so the queue stays within
// its capacity, and it adds the evicted entry's whole count: losing a report seen 12 times raises
// dropped by 12, not 1.
void ErrorReportQueue::append_locked(ErrorReport report) {
    if (queue_.size() >= kErrorReportCapacity) {
        // The dropped counter is only ever added to with wrapping adds.
        dropped_.fetch_add(queue_.front().occurrences, std::memory_order_relaxed);
        queue_.pop_front();
    }
    queue_.push_back(std::move(report));
}

bool ErrorReportQueue::capture(ErrorCategory category, std::string_view name, std::string_view message,
                               std::vector<std::string> frames, std::optional<boost::json::value> context) {
    // Cut before the comparison below, because queued entries hold the cut text. Two messages that
    // differ only after byte 4000 therefore merge.
    name = text::utf8_prefix(name, kErrorReportNameMax);
    message = text::utf8_prefix(message, kErrorReportMessageMax);
    TryLock lock(locked_);
    if (!lock.owns_lock()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // A repeat raises the count and keeps the first report's frames and context; the new ones are
    // discarded. The scan is linear but bounded by the queue's capacity.
    for (ErrorReport& queued : queue_) {
        if (queued.category == category && queued.name == name && queued.message == message) {
            queued.occurrences = saturating_add(queued.occurrences, 1);
            return true;
        }
    }
    ErrorReport report;
    report.category = category;
    report.name = std::string(name);
    report.message = std::string(message);
    if (frames.size() > kErrorReportFramesMax) frames.resize(kErrorReportFramesMax);
    for (std::string& f : frames) f = std::string(text::utf8_prefix(f, kErrorReportFrameMax));
    report.frames = std::move(frames);
    if (context && !context->is_null()) report.context = std::move(context);
    append_locked(std::move(report));
    return true;
}

void ErrorReportQueue::requeue(std::vector<ErrorReport> reports, std::uint32_t dropped) {
    // Added before any return, so the count survives both an empty list and a busy lock.
    // take_for_sending relies on this when it passes no reports just to give back an excess.
    dropped_.fetch_add(dropped, std::memory_order_relaxed);
    if (reports.empty()) return;
    TryLock lock(locked_);
    if (!lock.owns_lock()) {
        // These reports are lost, so their occurrences move to the counter: two reports seen 3 and
        // 5 times add 8.
        std::uint32_t lost = 0;
        for (const ErrorReport& r : reports) lost = saturating_add(lost, r.occurrences);
        dropped_.fetch_add(lost, std::memory_order_relaxed);
        return;
    }
    // The same failure may have been filed again while these were out for sending, so matches
    // merge to keep one entry per category, name and message. On a full queue, appending evicts
    // from the front, which means entries filed in the meantime go first.
    for (ErrorReport& report : reports) {
        auto same = std::find_if(queue_.begin(), queue_.end(), [&](const ErrorReport& q) {
            return q.category == report.category && q.name == report.name && q.message == report.message;
        });
        if (same != queue_.end()) {
            same->occurrences = saturating_add(same->occurrences, report.occurrences);
            continue;
        }
        append_locked(std::move(report));
    }
}

std::optional<ErrorReportBatch> ErrorReportQueue::take_for_sending() {
    ErrorReportBatch batch;
    std::uint64_t dropped = 0;
    {
        // The lock covers only the move out of the queue; clamping runs after its release, so
        // threads filing meanwhile do not find it busy.
        TryLock lock(locked_);
        if (!lock.owns_lock() || queue_.empty()) return std::nullopt;
        batch.reports.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        // Moved-from entries still occupy the deque, so without this they would be sent again as
        // hollow reports.
        queue_.clear();
        // Exchanged under the lock so the reports and the count belong together.
        dropped = dropped_.exchange(0, std::memory_order_relaxed);
    }
    for (ErrorReport& r : batch.reports) {
        if (r.occurrences > kErrorReportSendClamp) {
            // The sum is 64-bit, so it cannot wrap before the cap applies. A report seen 1,500,000
            // times with dropped at 700,000 leaves the report at 1,000,000 and dropped at
            // 1,200,000.
            dropped = std::min<std::uint64_t>(dropped + (r.occurrences - kErrorReportSendClamp), kMax);
            r.occurrences = kErrorReportSendClamp;
        }
    }
    if (dropped > kErrorReportSendClamp) {
        // In that example 200,000 returns to the counter and 1,000,000 travels with this batch.
        requeue({}, static_cast<std::uint32_t>(dropped - kErrorReportSendClamp));
        dropped = kErrorReportSendClamp;
    }
    batch.dropped = static_cast<std::uint32_t>(dropped);
    return batch;
}

std::optional<std::vector<ErrorReport>> ErrorReportQueue::snapshot() const {
    TryLock lock(locked_);
    if (!lock.owns_lock()) return std::nullopt;
    return std::vector<ErrorReport>(queue_.begin(), queue_.end());
}

ErrorReportQueue& error_report_queue() {
    // Initialised once even if several threads arrive together. Since it is never deleted, code
    // running during process exit can still file a report.
    static auto* queue = new ErrorReportQueue;
    return *queue;
}

bool error_report_capture(ErrorCategory category, std::string_view name, std::string_view message,
                          std::vector<std::string> frames, std::optional<boost::json::value> context) {
    return error_report_queue().capture(category, name, message, std::move(frames), std::move(context));
}

bool error_report_capture_plain(ErrorCategory category, std::string_view name, std::string_view message) {
    return error_report_queue().capture_plain(category, name, message);
}

// Copies from the report instead of moving, because a refused report must still be whole when the
// sending pass requeues it.
WsMessage error_report_message(std::string_view node_id, const ErrorReport& report, std::uint32_t dropped) {
    boost::json::array frames;
    frames.reserve(report.frames.size());
    for (const auto& f : report.frames) frames.emplace_back(f);
    boost::json::object payload;
    payload["nodeId"] = node_id;
    payload["tag"] = error_category_wire(report.category);
    payload["name"] = report.name;
    payload["message"] = report.message;
    payload["frames"] = std::move(frames);
    if (report.context) payload["context"] = *report.context;
    payload["occurrences"] = report.occurrences;
    payload["dropped"] = dropped;
    return WsMessage::event(std::string(kErrorReportType), std::move(payload));
}

void error_report_send_pass(ErrorReportQueue& queue, const OutboundSender& outbound, std::string_view node_id) {
    // Checked before taking, so while the link is closed the reports stay queued and go on merging
    // repeats.
    if (outbound.is_closed()) return;
    auto batch = queue.take_for_sending();
    if (!batch) return;
    std::uint32_t dropped = batch->dropped;
    auto& reports = batch->reports;
    for (auto it = reports.begin(); it != reports.end(); ++it) {
        if (try_queue_event(outbound, error_report_message(node_id, *it, dropped)) != QueueOutcome::Queued) {
            // Entries before the iterator are already queued and must not go out twice. If the
            // third of five is refused, the third to fifth go back with a dropped count of 0,
            // since the first carried it.
            std::vector<ErrorReport> unsent(std::make_move_iterator(it), std::make_move_iterator(reports.end()));
            queue.requeue(std::move(unsent), dropped);
            return;
        }
        dropped = 0;
    }
}

boost::asio::awaitable<void> error_report_task(std::shared_ptr<const ModuleContext> context) {
    auto task = error_report_task(std::move(context), error_report_queue());
    co_await std::move(task);
}

// The queue is held by reference across every suspension and must outlive the coroutine; the
// shared pointer in the coroutine's frame keeps the context alive.
boost::asio::awaitable<void> error_report_task(std::shared_ptr<const ModuleContext> context, ErrorReportQueue& queue) {
    rt::Interval every(kSendEvery, rt::MissedTicks::Burst, *context->clock);
    for (;;) {
        auto tick = every.tick();
        co_await std::move(tick);
        error_report_send_pass(queue, context->outbound, context->worker_id);
    }
}

}  // namespace corvane
