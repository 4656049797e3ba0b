/*
 * Checks how transfers to peers are admitted and paced. The registry tests take leases from admit
 * and read the session list back, because admission and release both work on one entry per key
 * with a count of its leases. The pacing tests turn an admission and a limit into a rate, then
 * reserve time for chunks on one shared deadline. The fixture tests run that pacing as tasks on
 * runtime threads against a manual clock, so a test waits for a task to sleep before it advances
 * the time.
 */
#include "gateway/peer_files.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "modules/bandwidth/inference_pressure.h"
#include "rt/task.h"

namespace corvane::gateway {
namespace {

using namespace std::chrono_literals;
using bandwidth::InferencePressureState;
using bandwidth::TrafficAdmission;
using Kind = TrafficAdmission::Kind;
constexpr std::uint64_t kMiB = 1048576;

// Polls in real time, because the tasks run on runtime threads. A condition that stays false fails
// the test after ten seconds instead of hanging it.
template <class Pred>
bool eventually(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The defaults describe one snapshot, so a test names only the fields in which its key differs.
PeerSessionKey key(std::string dest, std::optional<std::string> revision = "rev-1",
                   std::optional<std::string> repo = "org/name", std::string kind = "models") {
    return {.dest_node_id = std::move(dest), .kind = std::move(kind), .hf_repo = std::move(repo),
            .revision = std::move(revision)};
}

// Copies the list while the temporary guard still holds the lock, so the result can be compared
// after the release.
std::vector<PeerSession> sessions_of(PeerSessionRegistry& registry) { return **registry.sessions().lock(); }

// The exception unwinds past the live guard, and a guard destroyed that way poisons its lock.
// Leaving the block normally would just unlock it.
void poison(auto& guarded) {
    try {
        auto held = guarded.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(guarded.is_poisoned());
}

TEST(PeerSessionRegistry, OneSessionPerSnapshotAndReceiver) {
    auto registry = std::make_shared<PeerSessionRegistry>();
    auto first = registry->admit(key("node-b"), 1);
    ASSERT_TRUE(first);
    // The same receiver, kind, repository and revision join the session, for
    // any file of the snapshot.
    auto second = registry->admit(key("node-b"), 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(sessions_of(*registry), (std::vector<PeerSession>{{key("node-b"), 2}}));

    struct Refused {
        const char* why;
        PeerSessionKey key;
    };
    // The open session fills the cap of 1, so only an equal key could be admitted. Each row
    // changes a single field, which shows that this field counts and that a missing revision or
    // repository is no wildcard.
    const std::vector<Refused> refused = {
        {"another node", key("node-c")},
        {"another revision", key("node-b", "rev-2")},
        {"no revision", key("node-b", std::nullopt)},
        {"another repository", key("node-b", "rev-1", "org/other")},
        {"no repository", key("node-b", "rev-1", std::nullopt)},
        {"another kind", key("node-b", "rev-1", "org/name", "registry")},
        {"the receiver differing in case", key("Node-b")},
    };
    for (const auto& r : refused) EXPECT_FALSE(registry->admit(r.key, 1)) << r.why;

    // The count drops from 2 to 1, so the entry stays and still fills the cap.
    first.reset();
    EXPECT_FALSE(registry->admit(key("node-c"), 1)) << "the session still answers one request";
    second.reset();
    EXPECT_TRUE(sessions_of(*registry).empty());
    auto other = registry->admit(key("node-c"), 1);
    EXPECT_TRUE(other) << "admitted once the first session's answers have ended";
}

TEST(PeerSessionRegistry, CapsDistinctSessionsAndTreatsZeroAsOne) {
    auto registry = std::make_shared<PeerSessionRegistry>();
    auto a = registry->admit(key("a"), 0);
    ASSERT_TRUE(a);
    EXPECT_FALSE(registry->admit(key("b"), 0));
    // This lease is a temporary that ends with the statement, so the count for this key returns to
    // 1.
    EXPECT_TRUE(registry->admit(key("a"), 0));

    auto b = registry->admit(key("b"), 3);
    auto c = registry->admit(key("c"), 3);
    ASSERT_TRUE(b && c);
    EXPECT_FALSE(registry->admit(key("d"), 3));
    // A lower cap from a changed manifest admits no new key but keeps joining.
    EXPECT_FALSE(registry->admit(key("d"), 1));
    EXPECT_TRUE(registry->admit(key("c"), 1));

    // Releasing the first entry moves the last into its place.
    a.reset();
    EXPECT_EQ(sessions_of(*registry), (std::vector<PeerSession>{{key("c"), 1}, {key("b"), 1}}));
    auto d = registry->admit(key("d"), 3);
    EXPECT_TRUE(d);
}

TEST(PeerSessionRegistry, ALeaseReleasesOnceWhereverItMoves) {
    auto registry = std::make_shared<PeerSessionRegistry>();
    auto held = registry->admit(key("a"), 1);
    auto again = registry->admit(key("a"), 1);
    ASSERT_TRUE(held && again);
    {
        std::vector<PeerSessionRegistry::Lease> moved;
        moved.push_back(std::move(*held));
        held.reset();  // the moved-from lease releases nothing
        EXPECT_EQ(sessions_of(*registry), (std::vector<PeerSession>{{key("a"), 2}}));
        *again = std::move(moved.front());  // assignment releases what it held
        EXPECT_EQ(sessions_of(*registry), (std::vector<PeerSession>{{key("a"), 1}}));
    }
    // The vector has destroyed its emptied lease without lowering the count, so this reset gives
    // back the last share.
    again.reset();
    EXPECT_TRUE(sessions_of(*registry).empty());
    // A lease keeps its registry alive.
    auto last = registry->admit(key("z"), 1);
    registry.reset();
    last.reset();
}

TEST(PeerSessionRegistry, APoisonedRegistryRefusesAndReleasesNothing) {
    auto registry = std::make_shared<PeerSessionRegistry>();
    auto held = registry->admit(key("a"), 4);
    ASSERT_TRUE(held);
    poison(registry->sessions());
    EXPECT_FALSE(registry->admit(key("a"), 4)) << "even the open session's key";
    EXPECT_FALSE(registry->admit(key("b"), 4));
    // A release under poison leaves the count at 1. The list can be read to show it once the
    // poison is cleared.
    held.reset();
    registry->sessions().clear_poison();
    EXPECT_EQ(sessions_of(*registry), (std::vector<PeerSession>{{key("a"), 1}}));
}

TEST(PeerPace, RateByAdmissionAndLimit) {
    struct Case {
        TrafficAdmission admission;
        std::uint32_t mibps;
        std::optional<std::uint64_t> rate;
    };
    // A limit of 0 means unlimited, and a throttled transfer gets the lower of floor and limit, so
    // 500 MiB/s against 100 gives 100. The last row needs a 64-bit product; 32 bits would wrap to
    // 4293918720.
    const std::vector<Case> cases = {
        {{Kind::Free, 0}, 0, std::nullopt},
        {{Kind::Free, 0}, 100, 100 * kMiB},
        {{Kind::Throttled, 5 * kMiB}, 100, 5 * kMiB},
        {{Kind::Throttled, 500 * kMiB}, 100, 100 * kMiB},
        {{Kind::Throttled, 5 * kMiB}, 0, 5 * kMiB},
        {{Kind::Free, 0}, 4294967295u, 4294967295ull * kMiB},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peer_pace_rate(c.admission, c.mibps), c.rate) << c.mibps << " " << c.admission.floor;
}

// Transfers that each send a chunk, sleep until its reservation and send the
// next: however many share the pacer, together they move at its rate.
TEST(PeerPace, ParallelTransfersShareTheRate) {
    for (const std::size_t transfers : {1u, 2u, 8u}) {
        rt::ManualClock clock;
        InferencePressureState pressure;
        PeerPacer pacer(clock, &pressure);
        const auto start = clock.now();
        std::vector<rt::Clock::time_point> wake(transfers, start);
        std::vector<std::uint64_t> sent(transfers, 0);
        constexpr std::uint64_t kChunks = 400;
        // Replays the transfers in one thread: the one due first wakes, the clock jumps to its
        // wake time, and its next reservation queues behind the others.
        for (std::uint64_t chunk = 0; chunk < kChunks; ++chunk) {
            const auto next = std::ranges::min_element(wake) - wake.begin();
            if (wake[next] > clock.now()) clock.advance(wake[next] - clock.now());
            // Each chunk takes 10 ms, so 400 reservations laid end to end finish at 4 s. With a
            // deadline per transfer, eight of them would finish in 0.5 s.
            wake[next] = peer_pace_reserve(pacer, kMiB, 100 * kMiB);
            sent[next] += kMiB;
        }
        const auto until = *std::ranges::max_element(wake);
        // 400 MiB at 100 MiB/s: 4 s, within a nanosecond per chunk of rounding.
        EXPECT_NEAR(std::chrono::duration<double>(until - start).count(), 4.0, 1e-9 * kChunks) << transfers;
        // And the transfers took turns.
        for (const auto s : sent) EXPECT_EQ(s, kChunks / transfers * kMiB) << transfers;
    }
}

TEST(PeerPace, IdleTimeIsNotBankedAndAPoisonedPacerLetsChunksGo) {
    rt::ManualClock clock;
    InferencePressureState pressure;
    PeerPacer pacer(clock, &pressure);
    EXPECT_EQ(peer_pace_reserve(pacer, kMiB, 100 * kMiB) - clock.now(), 10ms);
    clock.advance(5s);
    // After five idle seconds the old deadline is past, so this reservation starts from now. The
    // next starts where this one ends, hence 20 ms.
    EXPECT_EQ(peer_pace_reserve(pacer, kMiB, 100 * kMiB) - clock.now(), 10ms);
    EXPECT_EQ(peer_pace_reserve(pacer, kMiB, 100 * kMiB) - clock.now(), 20ms);
    // A rate of 0 counts as one byte per second; a wait past the clock's
    // range saturates instead of wrapping.
    EXPECT_EQ(peer_pace_reserve(pacer, 3, 0) - clock.now(), 3020ms);
    EXPECT_EQ(peer_pace_reserve(pacer, ~std::uint64_t{0}, 1), rt::Clock::time_point::max());
    **pacer.deadline().lock() = clock.now();
    poison(pacer.deadline());
    // An intact pacer would put this wake time 1048576 s ahead.
    EXPECT_EQ(peer_pace_reserve(pacer, kMiB, 1), clock.now());
}

// Members are destroyed in reverse order, so the runtime has to stay last: it then goes first,
// while the clock, pressure state and pacer its tasks use still exist.
struct PaceFixture : testing::Test {
    rt::ManualClock clock;
    InferencePressureState pressure;
    PeerPacer pacer{clock, &pressure};
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);

    PaceFixture() { pressure.controller_reported = true; }
    rt::JoinHandle<void> pace(std::uint64_t n, std::uint32_t mibps) {
        return rt::spawn(runtime->executor(), peer_file_pace(n, pacer, mibps));
    }
};

TEST_F(PaceFixture, FreeAndUnlimitedChunksGoAtOnce) {
    const auto before = **pacer.deadline().lock();
    auto task = pace(kMiB, 0);
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(**pacer.deadline().lock(), before) << "the deadline is left untouched";
}

TEST_F(PaceFixture, ALimitedChunkSleepsOnTheClock) {
    auto task = pace(kMiB, 100);
    // If the clock moved before the task reserved, its 10 ms would start later and the two
    // advances below would not reach the end.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(9ms);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST_F(PaceFixture, PausedTransfersWaitThenGoAtTheFloor) {
    // With the floor left at its default, an active controller pauses the transfer instead of
    // throttling it.
    pressure.controller_active = true;
    auto task = pace(kMiB, 100);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.is_finished());
    EXPECT_EQ(clock.sleepers(), 0u) << "a pause is no reservation";
    EXPECT_EQ(**pacer.deadline().lock(), rt::Clock::time_point{});
    // Throttled at 1 MiB/s, below the listener's own 100 MiB/s.
    pressure.floor = kMiB;
    // The floor is set before the notification, so the woken task finds it when it looks at the
    // state again.
    pressure.changed.notify_waiters();
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    // 1 MiB at the floor takes 1 s; the listener's limit would have given 10 ms.
    EXPECT_EQ(**pacer.deadline().lock() - clock.now(), 1s);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace corvane::gateway
