// "worker:activity": progress of long operations the controller ordered.
//
// Best-effort: messages are never waited for or retried, and a full outbound
// queue drops them. A reporter sends at most one byte-progress message a
// second; bytes counted while messages are dropped still count, because every
// message carries the cumulative figure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "framework/module.h"
#include "framework/outbound.h"
#include "rt/clock.h"

namespace corvane {

inline constexpr std::string_view kActivityType = "worker:activity";
inline constexpr std::string_view kActivityFullWarning = "outbound WS channel full — dropping worker:activity event";

struct ActivitySource {
    std::string source;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

struct ActivityFile {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::uint64_t received_bytes = 0;
    std::optional<std::string> source;
    std::string state;
};

// Absent optional members are left out of the JSON form, never written as null.
struct Activity {
    std::string kind;
    std::string name;
    std::optional<std::string> detail;
    std::optional<std::string> root_sha256;
    std::optional<std::vector<ActivitySource>> sources;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<std::uint64_t> bytes_per_second;
    // Bytes that arrived for this operation, whatever became of them later
    // (a discarded partial, a restart): what the transfer cost the network.
    std::optional<std::uint64_t> received_bytes;
    std::optional<std::vector<ActivityFile>> files;
    std::int64_t updated_at = 0;
};

// A null activity tells the controller the operation has ended.
struct ActivityMessage {
    std::string node_id;
    std::optional<std::string> operation_id;
    std::optional<Activity> activity;
};

boost::json::object activity_to_json(const Activity& activity);
boost::json::object activity_message_to_json(const ActivityMessage& message);

class ActivityReporter {
public:
    ActivityReporter(const ModuleContext& context, std::string operation_id, std::string kind, std::string name);

    // Counts bytes just moved; at most once a second sends the cumulative
    // figure, capped at `total`, with a rate over a window of at least 0.25 s.
    // Safe from any thread.
    void add_bytes(std::string_view label, std::uint64_t bytes, std::uint64_t total) const;
    // Sends the label at once, without byte figures, and restarts the throttle.
    void emit_phase(std::string_view label) const;
    // Sends at once, unthrottled.
    void emit(std::string_view label, std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
              std::optional<std::uint64_t> rate) const;

private:
    struct Progress {
        std::mutex mutex;
        std::uint64_t window_bytes = 0;
        std::uint64_t done_bytes = 0;
        rt::Clock::time_point last_emit;
        rt::Clock::time_point window_start;
    };

    std::string node_id_;
    std::string operation_id_;
    std::string kind_;
    std::string name_;
    OutboundSender outbound_;
    rt::Clock* clock_;
    // Shared so blocking copy threads and the operation's task update one record.
    std::shared_ptr<Progress> progress_;
};

ActivityReporter activity_reporter_new(const ModuleContext& context, std::string operation_id, std::string kind,
                                       std::string name);
ActivityReporter activity_reporter_for_model(const ModuleContext& context, std::string operation_id, std::string name);

// A full queue logs kActivityFullWarning without fields.
void activity_send_event(const OutboundSender& outbound, std::string_view worker_id, std::string_view operation_id,
                         Activity activity);
// A full queue logs the general outbound warning naming "worker:activity".
void activity_send_message(const OutboundSender& outbound, const ActivityMessage& message);
// Ends the operation on the controller's side.
void activity_clear(const ModuleContext& context, std::string_view operation_id);

}  // namespace corvane
