/*
 * Turns relayed engine requests, the controller's last report and the route table into one
 * admission for transfers: free, throttled or paused. Writers that can end a pause store into the
 * atomics first and then wake `changed`; a paused transfer sleeps on that notifier and works out
 * the admission again when woken. The overloads without a state argument act on the process-wide
 * state.
 */
#include "modules/bandwidth/inference_pressure.h"

#include "modules/engines/engine_tables.h"

namespace corvane::bandwidth {

namespace bj = boost::json;

namespace {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

void wake_on_route_change() { inference_pressure_state().changed.notify_waiters(); }

InferencePressureState& make_state() {
    static InferencePressureState state;
    // Route changes wake paused transfers, so a pause held only by a routed
    // engine ends when the last engine goes, without waiting for a report.
    engines::engine_routes_set_release_hook(&wake_on_route_change);
    return state;
}

}  // namespace

InferencePressureState& inference_pressure_state() {
    static InferencePressureState& state = make_state();
    return state;
}

TrafficAdmission traffic_admission_state(const InferencePressureState& state) {
    bool pressure = state.in_flight_engine_requests.load(kAcquire) > 0 || state.controller_active.load(kAcquire);
    // The route table matters only when there is neither a live request nor an active report, and
    // a report received in this session overrules it: an inactive report gives Free even while
    // engines are routed.
    if (!pressure) {
        if (state.controller_reported.load(kAcquire)) return {};
        pressure = engines::engine_routes_held();
    }
    if (!pressure) return {};
    const std::uint64_t floor = state.floor.load(kAcquire);
    if (floor > 0) return {TrafficAdmission::Kind::Throttled, floor};
    return {TrafficAdmission::Kind::Paused, 0};
}

TrafficAdmission traffic_admission_state() { return traffic_admission_state(inference_pressure_state()); }

boost::asio::awaitable<TrafficAdmission> traffic_wait_admission(InferencePressureState& state) {
    TrafficAdmission admission = traffic_admission_state(state);
    if (admission.kind != TrafficAdmission::Kind::Paused) co_return admission;
    // The condition is evaluated under the notifier's lock before every
    // suspension, so a change stored and woken in between is never missed.
    auto not_paused = [&state, &admission] {
        admission = traffic_admission_state(state);
        return admission.kind != TrafficAdmission::Kind::Paused;
    };
    auto waiting = state.changed.wait_until(not_paused);
    co_await std::move(waiting);
    co_return admission;
}

boost::asio::awaitable<TrafficAdmission> traffic_wait_admission() {
    return traffic_wait_admission(inference_pressure_state());
}

void engine_request_started(InferencePressureState& state) {
    state.in_flight_engine_requests.fetch_add(1, std::memory_order_acq_rel);
}

void engine_request_started() { engine_request_started(inference_pressure_state()); }

void engine_request_finished(InferencePressureState& state) {
    // Stops at 0, so a finish without a start can't wrap the unsigned count and hold the pressure
    // on. A failed exchange reloads `before`. Going from 2 to 1 wakes nobody, from 1 to 0 does.
    std::uint32_t before = state.in_flight_engine_requests.load(kAcquire);
    while (before > 0 &&
           !state.in_flight_engine_requests.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel))
        ;
    if (before <= 1) state.changed.notify_waiters();
}

void engine_request_finished() { engine_request_finished(inference_pressure_state()); }

bj::object inference_pressure_apply(InferencePressureState& state, const InferencePressure& report) {
    const bool throttled =
        report.mode == "throttled" && report.floor_bytes_per_second && *report.floor_bytes_per_second > 0;
    const std::uint64_t floor = throttled ? *report.floor_bytes_per_second : 0;
    // Stored before the active flag, so a reader that sees this report's flag also sees its floor.
    // The wake that follows lets a paused transfer go on at a new floor while the pressure lasts.
    state.floor.store(floor, kRelease);
    state.changed.notify_waiters();
    state.controller_active.store(report.active, kRelease);
    state.controller_reported.store(true, kRelease);
    // A second wake is needed because the one above came before the active flag was cleared.
    if (!report.active) state.changed.notify_waiters();
    bj::object reply;
    reply["active"] = report.active;
    reply["mode"] = throttled ? "throttled" : "strict";
    if (throttled)
        reply["floorBytesPerSecond"] = floor;
    else
        reply["floorBytesPerSecond"] = nullptr;
    return reply;
}

void inference_pressure_session_ended(InferencePressureState& state) {
    // Needs no wake: clearing the flag can bring the route table back as a source of pressure, but
    // can't end a pause.
    state.controller_reported.store(false, kRelease);
}

void inference_pressure_session_ended() { inference_pressure_session_ended(inference_pressure_state()); }

}  // namespace corvane::bandwidth
