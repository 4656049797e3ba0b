// The inference-pressure gate: whether background model transfers may run
// now, wait, or run at a floor rate while the node's engines serve users.
//
//   auto admission = co_await traffic_wait_admission();   // Free or Throttled
//   engine_request_started(); ... engine_request_finished();   // the relay
//   auto reply = inference_pressure_apply(payload);   // the controller's report
//
// Pressure comes from engine requests being relayed right now, from the
// controller's last report, and, until the controller has reported in the
// current session, from the presence of a routed local engine (or a route
// table that cannot be read). The state is a handful of atomics: stores
// release, loads acquire, no lock, so an unpressured check costs a few loads.
//
// A controller session that ends forgets only that the controller reported;
// active and floor keep the last report, so a node left under pressure stays
// paused after a reconnect until the next report.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "rt/notify.h"

namespace corvane::bandwidth {

// "cmd:update_inference_pressure".
struct InferencePressure {
    bool active = false;
    // The handler tells "throttled" from everything else.
    std::string mode = "strict";
    std::optional<std::uint64_t> floor_bytes_per_second;
    friend bool operator==(const InferencePressure&, const InferencePressure&) = default;
};

struct InferencePressureState {
    std::atomic<std::uint32_t> in_flight_engine_requests{0};
    std::atomic<bool> controller_active{false};
    std::atomic<bool> controller_reported{false};
    // Bytes per second; 0 = no floor.
    std::atomic<std::uint64_t> floor{0};
    // Woken on every change that can end a pause, and on route table changes.
    rt::Notify changed;
};

// The process-wide state, created on first use; creating it installs the
// route table's release hook that wakes paused transfers.
InferencePressureState& inference_pressure_state();

struct TrafficAdmission {
    enum class Kind : std::uint8_t { Free, Paused, Throttled };
    Kind kind = Kind::Free;
    // Bytes per second, above 0 when Throttled; 0 otherwise.
    std::uint64_t floor = 0;
    friend bool operator==(const TrafficAdmission&, const TrafficAdmission&) = default;
};

// The admission now, without waiting.
TrafficAdmission traffic_admission_state(const InferencePressureState& state);
TrafficAdmission traffic_admission_state();

// Waits while the admission is Paused; returns Free or Throttled. No time
// limit: a report, the last engine request ending or a route change ends it.
// Cancellable like any await.
boost::asio::awaitable<TrafficAdmission> traffic_wait_admission(InferencePressureState& state);
boost::asio::awaitable<TrafficAdmission> traffic_wait_admission();

// The relay of engine requests calls the first when it starts relaying one
// and the second when that request ends, whatever its outcome.
void engine_request_started(InferencePressureState& state);
void engine_request_started();
void engine_request_finished(InferencePressureState& state);
void engine_request_finished();

// Applies a controller report and returns the reply
// {"active", "mode", "floorBytesPerSecond"}. "throttled" counts only with a
// floor above 0; everything else is applied and answered as "strict".
boost::json::object inference_pressure_apply(InferencePressureState& state, const InferencePressure& report);

// A controller session ended: the next session starts unreported.
void inference_pressure_session_ended(InferencePressureState& state);
void inference_pressure_session_ended();

}  // namespace corvane::bandwidth
