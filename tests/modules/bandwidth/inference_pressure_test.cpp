// The inference-pressure gate: the admission from each source of pressure,
// the controller's report and its reply, and waits that end on exactly the
// wakes that can end a pause (a report, the last engine request, a route
// change).
#include "modules/bandwidth/inference_pressure.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "fixtures/runtime.h"
#include "modules/engines/engine_tables.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::bandwidth {
namespace {

using rt::test::eventually;
using Kind = TrafficAdmission::Kind;

// The process-wide state and route table, as a fresh process has them.
void reset_process_state() {
    // A reference, so the assignments below change the one state that the calls without a state
    // argument read.
    auto& s = inference_pressure_state();
    s.in_flight_engine_requests = 0;
    s.controller_active = false;
    s.controller_reported = false;
    s.floor = 0;
    // Poison outlives the failed writer, so it is cleared before the write guard is asked for. The
    // guard can be refused, and in that case the routes stay as they are.
    engines::engine_route_registry().clear_poison();
    if (auto routes = engines::engine_routes_write()) (*routes)->clear();
}

// The reset runs on both sides of a test: before, so leftovers of other tests in the process do
// not count as pressure, and after, so routes or poison left here do not reach them.
class InferencePressure_ : public testing::Test {
protected:
    void SetUp() override { reset_process_state(); }
    void TearDown() override { reset_process_state(); }
};

// Each route belongs to workload "w", so forgetting that one workload empties whatever this helper
// added.
void add_route(std::uint16_t port) {
    if (auto routes = engines::engine_routes_write()) engines::engine_routes_insert(**routes, port, "w", "127.0.0.1");
}

// Pressure and floor are separate inputs: pressure decides whether transfers are held at all, and
// the floor only turns a pause into a throttle. Two requests with floor 9 give Throttled at 9,
// while floor 7 with no pressure gives Free at 0.
TEST_F(InferencePressure_, AdmissionFromEachSourceOfPressure) {
    struct Case {
        const char* what;
        std::uint32_t in_flight;
        bool active, reported;
        std::uint64_t floor;
        bool route;
        TrafficAdmission want;
    };
    // A route is pressure only until the controller has reported. The same route pauses with
    // reported false and is ignored with reported true and active false.
    const Case cases[] = {
        {"nothing", 0, false, false, 0, false, {Kind::Free, 0}},
        {"an engine request in flight", 1, false, true, 0, false, {Kind::Paused, 0}},
        {"an engine request with a floor", 2, false, true, 9, false, {Kind::Throttled, 9}},
        {"controller active", 0, true, true, 0, false, {Kind::Paused, 0}},
        {"controller active, left from an earlier session", 0, true, false, 0, false, {Kind::Paused, 0}},
        {"a route before any report", 0, false, false, 0, true, {Kind::Paused, 0}},
        {"a route before any report, with a floor kept", 0, false, false, 4, true, {Kind::Throttled, 4}},
        {"a route after an inactive report", 0, false, true, 0, true, {Kind::Free, 0}},
        {"a floor without pressure", 0, false, true, 7, false, {Kind::Free, 0}},
    };
    for (const auto& c : cases) {
        // The route table is shared by the process, so a route added for one row would still count
        // in the next.
        reset_process_state();
        InferencePressureState state;
        state.in_flight_engine_requests = c.in_flight;
        state.controller_active = c.active;
        state.controller_reported = c.reported;
        state.floor = c.floor;
        if (c.route) add_route(9001);
        EXPECT_EQ(traffic_admission_state(state), c.want) << c.what;
    }
}

// A table whose writer failed midway can't be relied on to be empty, so the gate takes it as
// holding a route and pauses.
TEST_F(InferencePressure_, APoisonedRouteTableCountsAsARoute) {
    InferencePressureState state;
    EXPECT_EQ(traffic_admission_state(state).kind, Kind::Free);
    // The guard is destroyed while the exception unwinds the block, and that is what poisons the
    // table. Leaving the block normally would not.
    try {
        auto routes = engines::engine_routes_write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(engines::engine_route_registry().is_poisoned());
    EXPECT_TRUE(engines::engine_routes_held());
    // Neither the state nor the routes changed since the Free answer above, so the poison alone
    // makes the difference.
    EXPECT_EQ(traffic_admission_state(state).kind, Kind::Paused);
}

// The reply tells the controller which mode was really taken, which can differ from the one it
// sent.
TEST_F(InferencePressure_, ReportsAreAppliedAndAnsweredByMode) {
    struct Case {
        InferencePressure report;
        const char* reply;
        std::uint64_t floor;
    };
    // Throttling needs the exact lower-case word and a floor above zero; anything else becomes
    // strict with a null floor. 10u << 20 is 10485760, the number expected in the reply.
    const Case cases[] = {
        {{true, "strict", std::nullopt}, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {{true, "throttled", 10u << 20},
         R"({"active":true,"mode":"throttled","floorBytesPerSecond":10485760})",
         10u << 20},
        {{true, "throttled", 0}, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {{true, "throttled", std::nullopt}, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {{true, "THROTTLED", 5}, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {{false, "throttled", 5}, R"({"active":false,"mode":"throttled","floorBytesPerSecond":5})", 5},
    };
    for (const auto& c : cases) {
        InferencePressureState state;
        // A leftover floor of 99 shows that a report replaces the old floor even when its own is
        // absent or zero.
        state.floor = 99;
        EXPECT_EQ(boost::json::serialize(inference_pressure_apply(state, c.report)), c.reply) << c.report.mode;
        EXPECT_EQ(state.floor, c.floor);
        EXPECT_EQ(state.controller_active, c.report.active);
        EXPECT_TRUE(state.controller_reported);
        // The inactive row keeps floor 5 and is still Free, since a floor without pressure holds
        // nothing back.
        const Kind want = !c.report.active ? Kind::Free : c.floor > 0 ? Kind::Throttled : Kind::Paused;
        EXPECT_EQ(traffic_admission_state(state).kind, want) << c.report.mode;
    }
    // Unpaired or late "finished" calls never wrap the count.
    InferencePressureState state;
    // The count is unsigned, so a plain decrement from zero would give its largest value and look
    // like engine requests that never finish.
    engine_request_finished(state);
    EXPECT_EQ(state.in_flight_engine_requests, 0u);
}

// Three sources hold the pause, two requests and the active controller, and they are taken away
// one at a time. The wait may end only after the third.
TEST_F(InferencePressure_, APauseEndsWithTheInactiveReportAndTheLastEngineRequest) {
    auto runtime = test::make_runtime();
    InferencePressureState state;
    engine_request_started(state);
    engine_request_started(state);
    inference_pressure_apply(state, {true, "strict", std::nullopt});
    // The task follows later changes of this local state, so the state has to live until the join
    // below.
    auto waiting = rt::spawn(runtime->executor(), traffic_wait_admission(state));

    inference_pressure_apply(state, {false, "strict", std::nullopt});
    engine_request_finished(state);
    // One request is still being relayed: the wait goes on.
    EXPECT_EQ(traffic_admission_state(state).kind, Kind::Paused);
    EXPECT_FALSE(waiting.is_finished());
    // The count goes from 1 to 0 with the controller already inactive, so this call has to wake
    // the waiter itself; no report follows.
    engine_request_finished(state);
    auto admission = runtime->block_on(waiting.join());
    ASSERT_TRUE(admission);
    EXPECT_EQ(*admission, (TrafficAdmission{Kind::Free, 0}));
}

// Works on the process-wide state, since the waits here are the ones started without a state
// argument.
TEST_F(InferencePressure_, RoutesPauseUntilTheFirstReportOrTheLastRouteGoes) {
    auto runtime = test::make_runtime();
    auto& state = inference_pressure_state();
    add_route(9001);
    add_route(9002);
    auto waiting = rt::spawn(runtime->executor(), traffic_wait_admission());
    engines::engine_routes_forget_workload("other");
    // Neither step empties the table: "other" owns no route, and after 9001 goes 9002 is still
    // there, so the waiter stays paused.
    if (auto routes = engines::engine_routes_write()) (*routes)->erase(9001);
    EXPECT_FALSE(waiting.is_finished());
    // The last route going is a change of the table: the pause ends without
    // waiting for the controller.
    engines::engine_routes_forget_workload("w");
    ASSERT_TRUE(runtime->block_on(waiting.join()));

    // After an inactive report, routed engines no longer pause transfers.
    add_route(9003);
    EXPECT_EQ(traffic_admission_state().kind, Kind::Paused);
    auto waiting_again = rt::spawn(runtime->executor(), traffic_wait_admission());
    // The route to 9003 stays, so the wake has to come from the report and not from a change of
    // the table.
    inference_pressure_apply(state, {false, "strict", std::nullopt});
    ASSERT_TRUE(runtime->block_on(waiting_again.join()));
    EXPECT_EQ(traffic_admission_state().kind, Kind::Free);

    // A new session forgets the report, so the routes pause again.
    inference_pressure_session_ended();
    EXPECT_EQ(traffic_admission_state().kind, Kind::Paused);
}

// The controller stays active throughout. A wait ends when the admission is no longer Paused, so
// Throttled ends it as well as Free, and the waiter gets the new floor of 1234 as its rate.
TEST_F(InferencePressure_, AThrottledReportReleasesAPausedWaiterAtTheFloor) {
    auto runtime = test::make_runtime();
    InferencePressureState state;
    inference_pressure_apply(state, {true, "strict", std::nullopt});
    auto waiting = rt::spawn(runtime->executor(), traffic_wait_admission(state));
    inference_pressure_apply(state, {true, "throttled", 1234});
    auto admission = runtime->block_on(waiting.join());
    ASSERT_TRUE(admission);
    EXPECT_EQ(*admission, (TrafficAdmission{Kind::Throttled, 1234}));
}

}  // namespace
}  // namespace corvane::bandwidth
