/*
 * Builds progress messages for long-running operations and queues them for sending. A reporter
 * counts bytes under a mutex, and at most about once a second add_bytes turns the counts into a
 * message; emit_phase sends at once. Both go through emit and activity_send_event, which wraps the
 * JSON in an envelope and tries to queue it without reporting failure to the caller.
 * activity_clear ends the sequence for an operation by sending an empty activity.
 */
#include "framework/activity.h"

#include <algorithm>

#include <boost/json/array.hpp>

#include "framework/ws_message.h"
#include "log.h"

namespace corvane {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTarget = "corvane_worker::activity";

// Unsigned addition wraps, so a sum below either operand means overflow: UINT64_MAX + 1 gives 0
// and is returned as UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

WsMessage activity_envelope(const ActivityMessage& message) {
    return WsMessage::event(std::string(kActivityType), activity_message_to_json(message));
}

}  // namespace

bj::object activity_to_json(const Activity& a) {
    bj::object o;
    o["kind"] = a.kind;
    o["name"] = a.name;
    if (a.detail) o["detail"] = *a.detail;
    if (a.root_sha256) o["rootSha256"] = *a.root_sha256;
    // An unset list leaves the key out, while a list that is set but empty is written as []. The
    // files list below follows the same rule.
    if (a.sources) {
        bj::array sources;
        for (const auto& s : *a.sources)
            sources.emplace_back(bj::object{{"source", s.source}, {"files", s.files}, {"bytes", s.bytes}});
        o["sources"] = std::move(sources);
    }
    if (a.total_bytes) o["totalBytes"] = *a.total_bytes;
    if (a.transferred_bytes) o["transferredBytes"] = *a.transferred_bytes;
    if (a.bytes_per_second) o["bytesPerSecond"] = *a.bytes_per_second;
    if (a.received_bytes) o["receivedBytes"] = *a.received_bytes;
    if (a.files) {
        bj::array files;
        for (const auto& f : *a.files) {
            bj::object file{{"path", f.path}, {"sizeBytes", f.size_bytes}, {"receivedBytes", f.received_bytes}};
            if (f.source) file["source"] = *f.source;
            file["state"] = f.state;
            files.emplace_back(std::move(file));
        }
        o["files"] = std::move(files);
    }
    o["updatedAt"] = a.updated_at;
    return o;
}

bj::object activity_message_to_json(const ActivityMessage& m) {
    bj::object o;
    o["nodeId"] = m.node_id;
    if (m.operation_id) o["operationId"] = *m.operation_id;
    // The key is written even without an activity: an explicit null is what activity_clear sends,
    // whereas a missing operation id simply drops its key.
    o["activity"] = m.activity ? bj::value(activity_to_json(*m.activity)) : bj::value(nullptr);
    return o;
}

ActivityReporter::ActivityReporter(const ModuleContext& context, std::string operation_id, std::string kind,
                                   std::string name)
    : node_id_(context.worker_id),
      operation_id_(std::move(operation_id)),
      kind_(std::move(kind)),
      name_(std::move(name)),
      outbound_(context.outbound),
      clock_(context.clock),
      progress_(std::make_shared<Progress>()) {
    // Both times start at construction, so the first byte message comes a second or more later,
    // and its rate covers the time since then.
    const auto now = clock_->now();
    progress_->last_emit = now;
    progress_->window_start = now;
}

// The method can be const because the counters live behind progress_, a shared pointer; a copy of
// the reporter adds to the same totals.
void ActivityReporter::add_bytes(std::string_view label, std::uint64_t bytes, std::uint64_t total) const {
    if (bytes == 0) return;
    std::optional<std::uint64_t> rate;
    std::uint64_t transferred = 0;
    {
        std::lock_guard lock(progress_->mutex);
        Progress& p = *progress_;
        p.window_bytes = saturating_add(p.window_bytes, bytes);
        p.done_bytes = saturating_add(p.done_bytes, bytes);
        const auto now = clock_->now();
        // Bytes are counted before this return, so a suppressed call still shows up in the next
        // message. With 10,000,000 bytes at 0.4 s and 15,000,000 at 1.25 s after the start, the
        // first call sends nothing and the second reports 25,000,000 / 1.25 = 20,000,000 bytes per
        // second.
        if (now - p.last_emit < std::chrono::seconds(1)) return;
        const double window = std::chrono::duration<double>(now - p.window_start).count();
        p.last_emit = now;
        // A shorter window would give a wildly noisy rate; it keeps its bytes
        // and start until a later message covers a longer stretch.
        if (window >= 0.25) {
            rate = static_cast<std::uint64_t>(static_cast<double>(p.window_bytes) / window);
            p.window_start = now;
            p.window_bytes = 0;
        }
        // Capped so that progress never exceeds the total passed in this call, even when more
        // bytes were counted, for instance by a repeated transfer. done_bytes itself keeps the
        // full count.
        transferred = std::min(p.done_bytes, total);
    }
    // The mutex is already released, so other threads can go on counting while the message is
    // built and queued.
    emit(label, std::pair{transferred, total}, rate);
}

void ActivityReporter::emit_phase(std::string_view label) const {
    {
        std::lock_guard lock(progress_->mutex);
        // A phase message also pushes the next byte message back by a second. The rate window is
        // left alone, so time spent in the phase counts towards the next rate.
        progress_->last_emit = clock_->now();
    }
    emit(label, std::nullopt, std::nullopt);
}

void ActivityReporter::emit(std::string_view label, std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
                            std::optional<std::uint64_t> rate) const {
    Activity activity;
    activity.kind = kind_;
    activity.name = name_;
    activity.detail = std::string(label);
    if (progress) {
        activity.transferred_bytes = progress->first;
        activity.total_bytes = progress->second;
    }
    activity.bytes_per_second = rate;
    // Wall-clock time for the receiver; the intervals above are measured on clock_ instead.
    activity.updated_at = unix_time_millis();
    activity_send_event(outbound_, node_id_, operation_id_, std::move(activity));
}

ActivityReporter activity_reporter_new(const ModuleContext& context, std::string operation_id, std::string kind,
                                       std::string name) {
    return ActivityReporter(context, std::move(operation_id), std::move(kind), std::move(name));
}

ActivityReporter activity_reporter_for_model(const ModuleContext& context, std::string operation_id, std::string name) {
    return activity_reporter_new(context, std::move(operation_id), "model", std::move(name));
}

void activity_send_event(const OutboundSender& outbound, std::string_view worker_id, std::string_view operation_id,
                         Activity activity) {
    const ActivityMessage message{std::string(worker_id), std::string(operation_id), std::move(activity)};
    auto pushed = outbound.try_push(activity_envelope(message));
    // A message that finds the queue full is dropped with a warning, and other push failures are
    // dropped silently. Byte messages carry running totals rather than increments, so the next one
    // makes up for a lost one.
    if (!pushed && pushed.error().reason == rt::QueueError::Full) CRVN_WARN(kTarget, kActivityFullWarning);
}

void activity_send_message(const OutboundSender& outbound, const ActivityMessage& message) {
    try_queue_event(outbound, activity_envelope(message));
}

void activity_clear(const ModuleContext& context, std::string_view operation_id) {
    activity_send_message(context.outbound,
                          ActivityMessage{context.worker_id, std::string(operation_id), std::nullopt});
}

}  // namespace corvane
