// Stage operations: registration and its owner token, admission and
// draining after a cancel, a command dropped mid-transfer or with its
// runtime, the connection gate, and the list, limit and extra-source
// commands acting on registered records.
#include "modules/staging/stage_operation.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using rt::test::eventually;

// Drives stage operations through their life; a test that needs a registry builds its own, so an
// id such as "op" can recur without a clash. Registering hands back a guard that owns the id:
// completing it finishes the operation and frees the id, while dropping it uncompleted cancels the
// operation and keeps the record until the last transfer permit is back. The record is shared, so
// tests read its state, admission count, gate and limiter directly while commands run on a
// runtime's threads.
constexpr std::uint64_t kMiB = 1 << 20;

// Limits left out list as a null rate and 8 connections; a connection count of 0 also comes out as
// 8.
std::shared_ptr<StageOperation> op_for(std::string repo, std::optional<std::uint64_t> bps = std::nullopt,
                                       std::optional<std::uint64_t> conns = std::nullopt) {
    return stage_operation_new(std::move(repo), TargetStorage::Primary, bps, conns);
}

std::string listed(StageOperationRegistry& registry) { return bj::serialize(stage_operations_list(registry)); }

TEST(StageOperationRegistry, AnIdRunsOnceAndUnregisteringLeavesANewerHolder) {
    StageOperationRegistry registry;
    const auto ex = test::test_runtime().executor();
    auto first = stage_operation_register(registry, "op", op_for("o/m"), ex);
    ASSERT_TRUE(first);
    auto again = stage_operation_register(registry, "op", op_for("o/m"), ex);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "stage operation op is already running");
    // Taken before complete() consumes the guard, because the state check and the late unregister
    // below still need the record.
    auto old = first->operation();
    std::move(*first).complete();
    EXPECT_EQ(old->state, StageOperationState::Finished);
    EXPECT_EQ(stage_operation_lookup(registry, "op"), nullptr);

    // The id is free again; an old record unregistered late leaves the new one.
    auto second = stage_operation_register(registry, "op", op_for("o/m"), ex);
    ASSERT_TRUE(second);
    // The record passed in is the owner token: old no longer matches the holder of "op", so the
    // entry stays. Matching by id alone would remove the second operation while it runs.
    stage_operation_unregister(registry, "op", old);
    EXPECT_EQ(stage_operation_lookup(registry, "op"), second->operation());
    std::move(*second).complete();

    // A poisoned registry is unavailable to every operation.
    try {
        auto map = registry.map.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto refused = stage_operation_register(registry, "x", op_for("o/m"), ex);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stage operation registry is unavailable");
    // Unlike registering, listing still answers on a poisoned registry, here with an empty array;
    // the operations above had already completed.
    EXPECT_EQ(listed(registry), R"({"operations":[]})");
}

TEST(StageOperationRegistry, ListsSortedBytewiseWithLimitsAsSet) {
    StageOperationRegistry registry;
    const auto ex = test::test_runtime().executor();
    std::vector<StageOperationGuard> guards;
    // By bytes the empty id comes first, "a-1" precedes "a-10" as its prefix, and "é" follows "b"
    // because its UTF-8 form starts with 0xC3 against 0x62.
    for (const char* id : {"b", "a-10", "a-1", "é", ""})
        guards.push_back(*stage_operation_register(registry, id, op_for("o/m", 5, 0), ex));
    EXPECT_EQ(listed(registry),
              R"({"operations":[{"operationId":"","maxBytesPerSecond":5,"maxConnections":8,"state":"running"},)"
              R"({"operationId":"a-1","maxBytesPerSecond":5,"maxConnections":8,"state":"running"},)"
              R"({"operationId":"a-10","maxBytesPerSecond":5,"maxConnections":8,"state":"running"},)"
              R"({"operationId":"b","maxBytesPerSecond":5,"maxConnections":8,"state":"running"},)"
              R"({"operationId":"é","maxBytesPerSecond":5,"maxConnections":8,"state":"running"}]})");

    auto update = [&](StageOperationLimits limits) {
        auto r = test::run(stage_operation_update_limits(registry, std::move(limits)));
        return r ? bj::serialize(*r) : "refused: " + r.error();
    };
    // An update replaces both limits: the absent rate lifts the earlier 5 rather than leaving it
    // in place.
    EXPECT_EQ(update({"a-1", std::nullopt, 3}),
              R"({"operationId":"a-1","maxBytesPerSecond":null,"maxConnections":3,"updated":true})");
    // An unknown id is no error; the reply echoes the limits with updated false. The largest
    // 64-bit rate must print exactly, which a double could not hold.
    EXPECT_EQ(update({"nope", std::numeric_limits<std::uint64_t>::max(), 2}),
              R"({"operationId":"nope","maxBytesPerSecond":18446744073709551615,"maxConnections":2,"updated":false})");
    const std::string refused = "refused: " + std::string(kStageLimitsRefused);
    EXPECT_EQ(update({"b", 0, 3}), refused);
    EXPECT_EQ(update({"b", 7, 0}), refused);
    // The refused update of "b" to 7 and 0 must not leave half of itself behind: the rate is still
    // 5.
    const std::string after = listed(registry);
    EXPECT_NE(after.find(R"({"operationId":"a-1","maxBytesPerSecond":null,"maxConnections":3,"state":"running"})"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find(R"({"operationId":"b","maxBytesPerSecond":5,"maxConnections":8,"state":"running"})"),
              std::string::npos)
        << after;
    for (auto& g : guards) std::move(g).complete();
}

TEST(StageOperation, CancelClosesAdmissionWakesWaitersAndDrainsWithTheLastPermit) {
    auto runtime = test::make_runtime();
    auto op = op_for("o/m");
    auto first = stage_operation_try_enter(op);
    auto second = stage_operation_try_enter(op);
    ASSERT_TRUE(first && second);
    auto cancelled = rt::spawn(runtime->executor(), stage_operation_cancelled(*op));
    auto drained = rt::spawn(runtime->executor(), stage_operation_wait_drained(*op));
    EXPECT_FALSE(cancelled.is_finished());

    stage_operation_cancel(*op);
    EXPECT_TRUE(runtime->block_on(cancelled.join()));
    auto refused = stage_operation_try_enter(op);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Model transfer cancelled by the operator");

    first->release();
    first->release();  // a permit counts once
    // If the second release counted, in_flight would reach 0 with second still held, and the drain
    // would end too early.
    EXPECT_FALSE(drained.is_finished());
    { auto gone = std::move(*second); }
    EXPECT_TRUE(runtime->block_on(drained.join()));
    EXPECT_EQ(op->admission.lock_ignoring_poison()->in_flight, 0u);
}

// A stage command as far as the registry sees it: it registers, holds its
// target lock and one transfer's permit, hands the permit out, and waits.
asio::awaitable<void> parked_command(StageOperationRegistry& registry, std::string id,
                                     std::shared_ptr<StageOperation> op, std::shared_ptr<rt::AsyncMutex> target,
                                     std::shared_ptr<std::optional<TransferPermit>> permit_out, rt::Notify& never) {
    // The guard lives in the coroutine frame and is not completed here, so destroying the frame
    // drops it and cancels the operation.
    auto guard = stage_operation_register(registry, id, op, co_await asio::this_coro::executor);
    if (!guard) co_return;
    auto locking = target->lock();
    auto locked = co_await std::move(locking);
    // The lock moves into the record because a lock left in the frame would open the target as
    // soon as the command is dropped, with a transfer still out.
    op->held_target_lock.lock_ignoring_poison()->emplace(std::move(locked));
    // The permit goes to the test and so outlasts this frame. Admission is not checked, so the
    // operation must not be cancelled before this point.
    permit_out->emplace(std::move(*stage_operation_try_enter(op)));
    auto parked = never.notified();
    co_await std::move(parked);
}

TEST(StageOperation, ADroppedCommandStaysRunningAndLockedUntilItsLastPermitGoes) {
    StageOperationRegistry registry;
    auto runtime = test::make_runtime();
    auto op = op_for("o/m");
    auto target = std::make_shared<rt::AsyncMutex>();
    auto permit = std::make_shared<std::optional<TransferPermit>>();
    rt::Notify never;
    auto command = rt::spawn(runtime->executor(), parked_command(registry, "op-1", op, target, permit, never));
    // Aborting before the lock and the permit are both taken would leave nothing to drain, so the
    // test waits for the two together.
    ASSERT_TRUE(
        eventually([&] { return target->is_locked() && op->admission.lock_ignoring_poison()->in_flight == 1; }));

    command.abort();
    (void)runtime->block_on(command.join());
    EXPECT_TRUE(op->cancelled);
    EXPECT_EQ(op->state, StageOperationState::Running);
    EXPECT_EQ(
        listed(registry),
        R"({"operations":[{"operationId":"op-1","maxBytesPerSecond":null,"maxConnections":8,"state":"running"}]})");
    EXPECT_TRUE(target->is_locked());

    permit->reset();
    // Clean-up runs on the runtime once the last permit is back, so the state is polled. The list
    // and the lock are then checked without a wait: both must be released by the time Finished is
    // visible.
    ASSERT_TRUE(eventually([&] { return op->state == StageOperationState::Finished; }));
    EXPECT_EQ(listed(registry), R"({"operations":[]})");
    EXPECT_FALSE(target->is_locked());
}

TEST(StageOperation, ACommandDroppedWithItsRuntimeIsAbandonedAndKeepsItsId) {
    StageOperationRegistry registry;
    auto op = stage_operation_new("o/m", TargetStorage::Shared, std::nullopt, 2);
    auto target = std::make_shared<rt::AsyncMutex>();
    auto permit = std::make_shared<std::optional<TransferPermit>>();
    test::LogCapture log;
    {
        // Declared before the runtime and so destroyed after it, since the parked coroutine refers
        // to never until the teardown.
        rt::Notify never;
        auto runtime = test::make_runtime(2);
        auto command = rt::spawn(runtime->executor(), parked_command(registry, "op-9", op, target, permit, never));
        ASSERT_TRUE(eventually([&] { return permit->has_value(); }));
        // Once detached, the command stays parked until the closing brace destroys the runtime;
        // its guard is then dropped with no running executor for the clean-up.
        command.detach();
    }
    const std::string logged = log.take();
    EXPECT_EQ(op->state, StageOperationState::Abandoned);
    EXPECT_NE(logged.find("stage command dropped without a cleanup runtime; target retained"), std::string::npos)
        << logged;
    for (const char* field : {"op-9", "o/m", "Shared", "io_context is stopped"})
        EXPECT_NE(logged.find(field), std::string::npos) << field << " in " << logged;
    EXPECT_EQ(
        listed(registry),
        R"({"operations":[{"operationId":"op-9","maxBytesPerSecond":null,"maxConnections":2,"state":"abandoned"}]})");
    EXPECT_TRUE(target->is_locked());
    // An abandoned record still occupies its id, so a retry is refused even with a live executor,
    // and the target keeps a single owner.
    auto again = stage_operation_register(registry, "op-9", op_for("o/m"), test::test_runtime().executor());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "stage operation op-9 is already running");
    permit->reset();
}

TEST(StageOperation, RaisedLimitsAdmitQueuedConnectionsAndForgiveBookedGrants) {
    StageOperationRegistry registry;
    auto runtime = test::make_runtime();
    rt::ManualClock clock;
    bandwidth::InferencePressureState pressure;
    auto op = stage_operation_new("o/m", TargetStorage::Primary, kMiB, 1, clock, pressure);
    auto guard = stage_operation_register(registry, "op", op, runtime->executor());
    ASSERT_TRUE(guard);

    auto held = connection_gate_try_acquire(op->gate, 1);
    ASSERT_TRUE(held);
    EXPECT_FALSE(connection_gate_try_acquire(op->gate, 1));
    // Whether these two queue before or after the limits rise makes no difference: a maximum of 3
    // less the 1 held admits both.
    auto queued = rt::spawn(runtime->executor(), connection_gate_acquire_one(op->gate));
    auto also_queued = rt::spawn(runtime->executor(), connection_gate_acquire_one(op->gate));

    // Grants booked 10 s ahead at 1 MiB/s.
    runtime->block_on(bandwidth::bandwidth_limiter_acquire(*op->limiter, 10 * kMiB));
    // An idle limiter grants at once and moves next_free on by the cost: 10 MiB at 1 MiB/s is 10
    // s.
    EXPECT_EQ(op->limiter->next_free - clock.now(), 10s);

    auto updated = runtime->block_on(stage_operation_update_limits(registry, {"op", 2 * kMiB, 3}));
    ASSERT_TRUE(updated);
    EXPECT_EQ(bj::serialize(*updated),
              R"({"operationId":"op","maxBytesPerSecond":2097152,"maxConnections":3,"updated":true})");
    auto first = runtime->block_on(queued.join());
    auto second = runtime->block_on(also_queued.join());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(op->gate->slots.lock_ignoring_poison()->active, 3u);

    // The next grant starts at once and books at the new rate.
    runtime->block_on(bandwidth::bandwidth_limiter_acquire(*op->limiter, kMiB));
    // Had the old booking survived, this grant would have waited 10 s; counted from now, 1 MiB at
    // 2 MiB/s books 500 ms.
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(op->limiter->next_free - clock.now(), 500ms);

    // Slots go back when dropped; the gate never drops below its floor of 1.
    held.reset();
    first->release();
    EXPECT_EQ(op->gate->slots.lock_ignoring_poison()->active, 1u);
    connection_gate_set_max(*op->gate, 0);
    EXPECT_EQ(connection_gate_max(*op->gate), 1u);
    std::move(*guard).complete();
}

TEST(ConnectionGate, TakesWhatIsFreeAndSplitHoldersGiveBackOnTheirOwn) {
    auto gate = std::make_shared<ConnectionGate>(8);
    auto first = connection_gate_try_acquire(gate, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(connection_gate_free(*gate), 5u);
    // More than is free takes the rest; nothing free takes nothing.
    auto rest = connection_gate_acquire_up_to(gate, 7);
    // Of 8 slots 3 are taken, so a request for 7 gets 5; count() tells how many were granted.
    EXPECT_EQ(rest.count(), 5u);
    EXPECT_EQ(connection_gate_acquire_up_to(gate, 1).count(), 0u);
    EXPECT_EQ(connection_gate_free(*gate), 0u);

    {
        // Splitting moves slots between holders without freeing them: rest goes from 5 to 4, then
        // a request for 9 takes those 4.
        auto one = rest.split(1);
        auto too_many = rest.split(9);
        EXPECT_EQ(one.count(), 1u);
        EXPECT_EQ(too_many.count(), 4u);
        EXPECT_EQ(rest.count(), 0u);
        one.release();
        EXPECT_EQ(connection_gate_free(*gate), 1u);
    }
    // The block's end returned the 4 slots of too_many; one had already released its own and adds
    // nothing, so 1 + 4 = 5.
    EXPECT_EQ(connection_gate_free(*gate), 5u);
    // A lowered limit below what is taken leaves nothing free, not a wrap.
    connection_gate_set_max(*gate, 2);
    // With 3 slots taken against a limit of 2, an unsigned 2 - 3 would read as a huge free count.
    EXPECT_EQ(connection_gate_free(*gate), 0u);
    EXPECT_EQ(connection_gate_acquire_up_to(gate, 4).count(), 0u);
}

TEST(StageOperation, ExtraSourcesAreAddedOnceBySameKindAndIdentifyingText) {
    StageOperationRegistry registry;
    auto guard = stage_operation_register(registry, "op", op_for("o/m"), test::test_runtime().executor());
    ASSERT_TRUE(guard);
    using args_map::OriginSource;
    using args_map::PeerSource;
    using args_map::UpstreamSource;
    auto extend = [&](std::string id, std::vector<args_map::ModelSourceRef> sources) {
        return bj::serialize(stage_operation_extend_sources(registry, {std::move(id), std::move(sources)}));
    };
    // Five sent, three new: the second origin repeats the first, and the second peer has the same
    // base URL, so its other fields do not make it new.
    EXPECT_EQ(extend("op", {OriginSource{}, PeerSource{"http://p1", "g1", {}}, UpstreamSource{"http://u"},
                            OriginSource{}, PeerSource{"http://p1", "g2", "x"}}),
              R"({"operationId":"op","added":3})");
    // A peer is known by its base URL, an upstream by its URL; the kind matters.
    EXPECT_EQ(extend("op", {PeerSource{"http://u", "g", {}}, UpstreamSource{"http://p1"}, UpstreamSource{"http://u"},
                            PeerSource{"http://P1", "g", {}}}),
              R"({"operationId":"op","added":3})");
    EXPECT_EQ(extend("other", {OriginSource{}}), R"({"operationId":"other","added":0})");
    EXPECT_EQ(guard->operation()->extra_sources->lock_ignoring_poison()->size(), 6u);
    std::move(*guard).complete();
}

}  // namespace
}  // namespace corvane::staging
