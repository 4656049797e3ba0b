/*
 * Runs the handover driver and the clean-up after an aborted handover on a manual clock, with real
 * files in a temporary directory. HandoverDriverTest lays out the state an old worker is in once
 * it has yielded, then start() writes the record and spawns the driver. Tests steer it by changing
 * the record under the state lock, setting the stream count or ending the replacement; parked()
 * has to succeed before time is advanced, and join() collects the driver. The results are read
 * from the record, the update marker, the executable, the shared flags and the recorded exit
 * status. AbortFinalizationTest covers the clean-up and the event that reports it.
 */
#include "modules/selfupdate/driver.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "framework/module.h"
#include "handover/update_marker.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::selfupdate {
namespace {

using namespace std::chrono_literals;
using handover::HandoverError;
using handover::HandoverRecord;
using handover::HandoverState;
using ExitText = std::expected<std::string, std::string>;

// Appears in full in the expected log lines and events, so changing it means changing those texts
// too.
constexpr std::string_view kGeneration = "0123456789abcdef0123456789abcdef";
// Passed around as a plain value. FakeReplacement sends no signal to it, and the tests only check
// that it reaches main_pid_handover.
constexpr pid_t kReplacementPid = 999'999;

// Stands in for the child: the test decides when and how it ends.
class FakeReplacement final : public ReplacementProcess {
public:
    // Tests share the default pid, and compare the pid handed to the main process transfer with
    // it.
    explicit FakeReplacement(pid_t pid = kReplacementPid) : ReplacementProcess(pid) {}

    // The first outcome stays. When a test has ended the child with "exit status: 1" and the
    // driver calls terminate() later, the SIGTERM text does not replace it.
    void end(ExitText outcome) {
        {
            std::lock_guard lock(mutex_);
            if (!outcome_) outcome_ = std::move(outcome);
        }
        // Notified after the lock is released, because the woken waiter takes the same mutex in
        // its predicate.
        changed_.notify_waiters();
    }
    // True only for a child that really ended. An outcome holding an error, such as "pidfd gone",
    // completes exited() but leaves this false, since nothing is known about the process.
    bool has_exited() const override {
        std::lock_guard lock(mutex_);
        return outcome_ && outcome_->has_value();
    }
    boost::asio::awaitable<ExitText> exited() override {
        // The predicate takes the mutex by itself, so this coroutine must not hold it while it
        // waits.
        auto settled = changed_.wait_until([this] {
            std::lock_guard lock(mutex_);
            return outcome_.has_value();
        });
        co_await std::move(settled);
        std::lock_guard lock(mutex_);
        // Returned as a copy, so exited() can be awaited again after the driver has already seen
        // the outcome.
        co_return *outcome_;
    }
    // Ends at once and ignores the clock and the grace period, so these tests need no extra
    // advance for it. The real grace period is exercised with a child process further down.
    boost::asio::awaitable<void> terminate(rt::Clock&, rt::Clock::duration) override {
        // Counted before the outcome is published, so a test woken by the end already sees the
        // call.
        ++terminations;
        end("signal: 15 (SIGTERM)");
        co_return;
    }
    std::atomic<int> terminations{0};

private:
    mutable std::mutex mutex_;
    std::optional<ExitText> outcome_;
    rt::Notify changed_;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

class HandoverDriverTest : public testing::Test {
public:
    // Tests with a table of cases call this again for each case, so it rewrites every file and
    // resets every value the driver changes. Two things are not reset: the stream state and the
    // fake child, which those tests renew themselves where it matters.
    void SetUp() override {
        // The new build is in place and the old one is in the backup, so "old build" in the
        // executable afterwards proves that a rollback took place.
        write_file(executable(), "new build");
        write_file(handover::rollback_backup_path(executable()), "old build");
        ASSERT_TRUE(
            handover::update_marker_write(marker(), handover::UpdateMarker{.state = std::string(handover::kMarkerFresh),
                                                                           .version = "2.0.0",
                                                                           .updated_at_ms = 1,
                                                                           .boots = {},
                                                                           .rolled_back = false,
                                                                           .rollback_reason = std::nullopt}));
        // An abandoned handover has to remove this file, so it must exist before the driver
        // starts.
        write_file(dir.path() / handover::kClaimFile, "claimed");
        exit_status = -1;
        handed_pid = 0;
        refusals = 0;
        // Both flags are up, as for an old worker that has already yielded. The driver clears them
        // when the old generation is to serve again.
        handover::handover_flag_store(flags, &handover::HandoverFlags::yield_requested, true);
        handover::handover_flag_store(flags, &handover::HandoverFlags::yielded, true);
    }
    void TearDown() override {
        if (driver_) {
            // A driver a failed test left waiting ends with its runtime's work.
            driver_->abort();
            (void)test::run(driver_->finished());
        }
    }

    std::filesystem::path executable() const { return dir.path() / "corvane-worker"; }
    std::filesystem::path marker() const { return dir.path() / handover::kUpdateMarkerFile; }
    std::filesystem::path record_path() const { return dir.path() / handover::kRecordFile; }

    // The old process named here is the test process itself, by pid and start time, so the driver
    // finds itself in the record.
    HandoverRecord prepared_record(HandoverState state) {
        HandoverRecord r;
        r.generation = std::string(kGeneration);
        r.token = "secret-token";
        r.expected_artifact_sha256 = std::string(64, 'a');
        r.old_pid = static_cast<std::uint32_t>(::getpid());
        auto ticks = handover::current_process_identity();
        EXPECT_TRUE(ticks);
        // If the identity cannot be read the test is already marked as failed; 0 only keeps the
        // record well formed.
        r.old_start_ticks = ticks ? *ticks : 0;
        r.gateway_port = 8302;
        r.old_gateway_port = 8301;
        r.created_at_ms = 1;
        r.expires_at_ms = 2;
        r.state = state;
        return r;
    }

    // What the replacement or the controller changes, under the state lock
    // like theirs.
    template <class F>
    void change_record(F&& change) {
        // Held until the function returns, so the read, the change and the write are one step for
        // everyone who takes the lock. The ASSERT lines leave this helper but not the calling
        // test.
        auto lock = handover::handover_state_lock(dir.path());
        ASSERT_TRUE(lock) << lock.error().to_string();
        auto record = handover::handover_record_read(record_path());
        ASSERT_TRUE(record) << record.error().to_string();
        change(*record);
        ASSERT_TRUE(handover::handover_record_write(record_path(), *record));
    }
    void set_state(HandoverState state) {
        change_record([&](HandoverRecord& r) { r.state = state; });
    }
    // A record that is missing or cannot be read gives nullopt, so the wait loops can poll this
    // without failing the test.
    std::optional<HandoverRecord> record() const {
        auto r = handover::handover_record_read(record_path());
        if (!r) return std::nullopt;
        return *r;
    }
    bool record_in(HandoverState state) const {
        auto r = record();
        return r && r->state == state;
    }
    void set_streams(std::uint64_t active) {
        // A poisoned lock makes this fail, so a test that poisons the stream state has to go
        // through lock_ignoring_poison() instead.
        auto guard = streams.streams.lock();
        ASSERT_TRUE(guard);
        (*guard)->active = active;
    }
    // Readable after a poisoning too, which the abort test relies on.
    bool draining() { return streams.streams.lock_ignoring_poison()->draining; }

    // `on_file` changes the record as written, not the one the driver holds.
    void start(HandoverState state, std::shared_ptr<ReplacementProcess> child = nullptr,
               const std::function<void(HandoverRecord&)>& on_file = {}) {
        // The driver's copy stays as prepared. Only the copy on disk goes through `on_file`, which
        // is how a test makes the two disagree from the first read.
        held = handover::HeldRecord{record_path(), prepared_record(state)};
        auto on_disk = held.record;
        if (on_file) on_file(on_disk);
        // Written before the driver is spawned, because the driver may read the record at once on
        // another thread.
        ASSERT_TRUE(handover::handover_record_write(record_path(), on_disk));
        // Without a child of its own a test gets the fixture's fake, and can end it through
        // `fake`.
        replacement = child ? std::move(child) : fake;
        HandoverDriverContext context{
            .held = held,
            .runtime_dir = dir.path(),
            .replacement = replacement,
            .executable = executable(),
            .marker_path = marker(),
            .clock = &clock,
            .flags = &flags,
            .streams = &streams,
            .main_pid_handover = [this](pid_t pid) -> std::expected<void, HandoverError> {
                // Stored before the refusal is decided, so a pid here shows that a transfer was
                // tried, not that it succeeded.
                handed_pid = pid;
                // Each refused call uses up one refusal: with 2 set, the first two calls fail and
                // the third succeeds.
                if (refusals.load() > 0) {
                    --refusals;
                    return std::unexpected(HandoverError::systemd("barrier not acknowledged"));
                }
                return {};
            },
            .exit = [this](int status) { exit_status = status; },
        };
        driver_.emplace(rt::spawn(test::test_runtime().executor(), handover_driver(std::move(context))));
    }
    bool driver_done() const { return driver_ && driver_->is_finished(); }
    // Waits until the driver sleeps on the clock again after the last advance.
    [[nodiscard]] bool parked() {
        // A finished driver counts as well, so a driver that ended too early does not use up the
        // whole wait. Tests that need it alive check driver_done() afterwards.
        return test::wait_until([&] { return clock.sleepers() >= 1 || driver_done(); }, "driver parked on the clock");
    }
    void join() {
        // The wait has a limit, so a driver that hangs fails the test instead of blocking it. In
        // that case the handle is kept and TearDown aborts the driver.
        ASSERT_TRUE(test::wait_until([&] { return driver_done(); }, "driver finished"));
        EXPECT_TRUE(test::run(driver_->join()).has_value());
        driver_.reset();
    }

    // The old generation serving again after an abandoned handover.
    void expect_abandoned(std::string_view reason) {
        // Checks all the traces together: the executable and the marker rolled back with the
        // reason, record and claim removed, both flags and the drain withdrawn, and no exit
        // requested.
        EXPECT_EQ(read_file(executable()), "old build");
        auto m = handover::update_marker_read(marker());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->state, handover::kMarkerRolledBack);
        EXPECT_EQ(m->rollback_reason, std::optional<std::string>(reason));
        EXPECT_FALSE(std::filesystem::exists(record_path()));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / handover::kClaimFile));
        EXPECT_FALSE(flags.yield_requested.load());
        EXPECT_FALSE(flags.yielded.load());
        EXPECT_FALSE(draining());
        EXPECT_EQ(exit_status.load(), -1);
    }

    // First among the members, so that the directory outlives everything declared after it.
    test::TempDir dir;
    rt::ManualClock clock;
    handover::HandoverFlags flags;
    gateway::GatewayStreamState streams;
    std::shared_ptr<FakeReplacement> fake = std::make_shared<FakeReplacement>();
    std::shared_ptr<ReplacementProcess> replacement;
    handover::HeldRecord held;
    std::atomic<int> refusals{0};
    // Atomic, like the other two, because the driver's callbacks run on the test runtime while the
    // test thread reads them.
    std::atomic<pid_t> handed_pid{0};
    std::atomic<int> exit_status{-1};
    std::optional<rt::JoinHandle<void>> driver_;
};

// Counts matches that do not overlap, since the search goes on behind each hit: "aa" is found
// twice in "aaaa", at 0 and at 2.
std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(HandoverDriverTest, UnauthorisedDrainKeepsWaitingWindowAfterWindowThenCommitsWithoutStreamWait) {
    test::LogCapture log;
    start(HandoverState::ReplacementReady);
    ASSERT_TRUE(parked());
    // Two full windows of 300 s pass without authorization. Each logs its timeout once and starts
    // the next, which gives the two occurrences counted at the end.
    for (int window = 0; window < 2; ++window) {
        clock.advance(300s);
        ASSERT_TRUE(parked());
        EXPECT_FALSE(driver_done());
        // The old gateway must go on accepting work as long as the drain is not authorized.
        EXPECT_TRUE(draining() == false);
    }
    EXPECT_TRUE(record_in(HandoverState::ReplacementReady));
    set_state(HandoverState::DrainAuthorized);
    // One poll period and no stream: draining and committing follow without
    // any further time passing.
    clock.advance(250ms);
    join();
    EXPECT_EQ(exit_status.load(), 0);
    EXPECT_EQ(handed_pid.load(), kReplacementPid);
    auto r = record();
    ASSERT_TRUE(r);
    // The driver leaves the record in Committing when it exits.
    EXPECT_EQ(r->state, HandoverState::Committing);
    EXPECT_EQ(r->active_streams, 0u);
    // The drain is not withdrawn on the way out, since this process is about to exit.
    EXPECT_TRUE(draining());
    const auto text = log.take();
    EXPECT_EQ(occurrences(text, "proxy quorum is still pending; keeping both worker gateways active"), 2u) << text;
    EXPECT_EQ(occurrences(text,
                          "timed out after 300s waiting for controller authorization to drain the old gateway in "
                          "handover generation 0123456789abcdef0123456789abcdef (last state: replacement_ready); "
                          "keep both gateways active, inspect proxy quorum, then retry or abort from the controller"),
              2u)
        << text;
}

TEST_F(HandoverDriverTest, DrainRecordsEachNewStreamCountAndRearmsTheAbortWatcher) {
    test::LogCapture log;
    // Set before the start, because with no streams the drain would be over before the test could
    // look at it.
    set_streams(2);
    start(HandoverState::DrainAuthorized);
    ASSERT_TRUE(test::wait_until([&] { return record_in(HandoverState::Draining); }, "record draining"));
    ASSERT_TRUE(parked());
    EXPECT_TRUE(draining());
    EXPECT_EQ(record()->active_streams, 2u);

    // The inode tells whether the record was written again, even when the new content would be the
    // same.
    struct stat before {};
    ASSERT_EQ(::stat(record_path().c_str(), &before), 0);
    // An unchanged count writes nothing (every write puts a new file in place).
    for (int tick = 0; tick < 5; ++tick) {
        clock.advance(100ms);
        ASSERT_TRUE(parked());
    }
    struct stat after {};
    ASSERT_EQ(::stat(record_path().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The abort watcher's window runs out, is logged and starts again; the
    // drain goes on.
    clock.advance(300s);
    // The five ticks and this step add up to 300.5 s, so the window of 300 s has run out once. The
    // little time added below does not complete a second, hence the single log line.
    ASSERT_TRUE(parked());
    EXPECT_FALSE(driver_done());

    set_streams(1);
    clock.advance(100ms);
    // Waits for the record and not just for the clock, so that the count of 1 is seen on disk
    // before it changes to 0.
    ASSERT_TRUE(test::wait_until([&] { return record() && record()->active_streams == 1; }, "count 1 recorded"));
    set_streams(0);
    ASSERT_TRUE(parked());
    // The next tick sees no streams, which ends the drain and lets the commit follow without more
    // time passing.
    clock.advance(100ms);
    join();
    EXPECT_EQ(exit_status.load(), 0);
    EXPECT_TRUE(record_in(HandoverState::Committing));
    const auto text = log.take();
    EXPECT_EQ(occurrences(text, "old gateway is still draining; rearming the bounded abort watcher"), 1u) << text;
    EXPECT_NE(text.find("timed out after 300s waiting for an operator abort request while the old gateway drains in "
                        "handover generation 0123456789abcdef0123456789abcdef (last state: draining); inspect active "
                        "inference streams and retry or finalize the handover from the controller"),
              std::string::npos)
        << text;
}

// Unlike the failures tested below, an operator's abort keeps the record, as OldResumed with no
// active streams, and leaves the replacement running.
TEST_F(HandoverDriverTest, OperatorAbortWhileDrainingResumesTheOldGeneration) {
    struct Case {
        const char* name;
        bool poisoned;
        std::uint64_t recorded;
    } const cases[] = {
        {"one stream", false, 1},
        // An unusable stream state counts as streams that never end.
        {"unusable stream state", true, gateway::kStreamsPoisoned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture serves all cases, so the previous driver is ended before its files and flags
        // are set up again.
        TearDown();
        SetUp();
        fake = std::make_shared<FakeReplacement>();
        // Taken without regard to poison, so that this works whatever state the lock was left in.
        streams.streams.lock_ignoring_poison()->active = 1;
        streams.streams.lock_ignoring_poison()->draining = false;
        if (c.poisoned) {
            try {
                // An exception that leaves the scope while the guard is held poisons the lock,
                // after which a plain lock() fails.
                auto guard = streams.streams.lock();
                throw std::runtime_error("a panic under the stream lock");
            } catch (const std::runtime_error&) {
            }
        } else {
            streams.streams.clear_poison();
        }
        start(HandoverState::DrainAuthorized);
        ASSERT_TRUE(test::wait_until([&] { return record_in(HandoverState::Draining); }, "record draining"));
        // The usable state records its one stream; the poisoned one records kStreamsPoisoned,
        // although the count stored behind the lock is 1.
        EXPECT_EQ(record()->active_streams, c.recorded);
        // With a poisoned lock the drain flag is not checked at this point, only that it is down
        // once the abort is through.
        if (!c.poisoned) {
            EXPECT_TRUE(draining());
        }
        set_state(HandoverState::AbortRequested);
        ASSERT_TRUE(parked());
        // One poll period is enough for the abort watcher to read the changed record.
        clock.advance(250ms);
        join();
        // Holds for the poisoned state as well, so resuming has to withdraw the drain in spite of
        // the poison.
        EXPECT_FALSE(draining());
        EXPECT_EQ(read_file(executable()), "old build");
        auto m = handover::update_marker_read(marker());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->state, handover::kMarkerRolledBack);
        EXPECT_EQ(m->rollback_reason, std::optional<std::string>("worker handover was aborted by the operator"));
        auto r = record();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, HandoverState::OldResumed);
        EXPECT_EQ(r->active_streams, 0u);
        EXPECT_FALSE(flags.yield_requested.load());
        EXPECT_FALSE(flags.yielded.load());
        // The replacement lives on: it drains and exits once the abort is finalised.
        EXPECT_EQ(fake->terminations.load(), 0);
        EXPECT_EQ(exit_status.load(), -1);
    }
    streams.streams.clear_poison();
}

TEST_F(HandoverDriverTest, AbortBeforeAuthorisationRestoresWithoutTouchingTheGatewayCount) {
    start(HandoverState::AbortRequested);
    // Joined without advancing the clock: the abort is already in the record when the driver first
    // reads it, so no poll period is needed.
    join();
    EXPECT_EQ(read_file(executable()), "old build");
    EXPECT_TRUE(record_in(HandoverState::OldResumed));
    EXPECT_FALSE(flags.yield_requested.load());
    EXPECT_FALSE(draining());
}

TEST_F(HandoverDriverTest, RefusedMainProcessTransfersAreCountedForThisHandoverOnlyAndRetried) {
    struct Case {
        const char* name;
        bool foreign_old_pid;
        std::uint64_t counted;
    } const cases[] = {
        {"this generation's record", false, 2},
        {"a record naming another old process", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        test::LogCapture log;
        // Set after SetUp(), which puts it back to 0.
        refusals = 2;
        // Changes only the record on disk. The driver still holds this process's pid, so the two
        // no longer name the same old process and the failures are not added to that record.
        start(HandoverState::DrainAuthorized, nullptr, [&](HandoverRecord& r) {
            if (c.foreign_old_pid) r.old_pid = 1;
        });
        // Each refused transfer is followed by a sleep of 1 s. Two refusals take two advances, and
        // the third attempt succeeds within join().
        for (int retry = 0; retry < 2; ++retry) {
            ASSERT_TRUE(parked());
            // Still unset while the transfer is refused: the old process must not exit before the
            // replacement has become the main process.
            EXPECT_EQ(exit_status.load(), -1);
            if (retry == 0) {
                // An operator abort arriving now is refused by the record, and
                // the transfer goes on.
                change_record([](HandoverRecord& r) {
                    EXPECT_FALSE(handover::handover_state_apply(r, HandoverState::AbortRequested));
                });
            }
            clock.advance(1s);
        }
        join();
        EXPECT_EQ(exit_status.load(), 0);
        auto r = record();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, HandoverState::Committing);
        // In the second case both refusals still happened and were logged, but the record's
        // counter stays at 0.
        EXPECT_EQ(r->systemd_barrier_failures, c.counted);
        const auto text = log.take();
        EXPECT_EQ(occurrences(text, "could not transfer systemd MainPID; keeping both generations alive"), 2u) << text;
        EXPECT_NE(text.find("barrier not acknowledged"), std::string::npos);
    }
}

// The same end of the child is reported differently by phase, so the reason tells the operator how
// far the handover had got.
TEST_F(HandoverDriverTest, ReplacementEndingAbandonsTheHandover) {
    enum class Phase { BeforeQuorum, Drain, BeforeHandoff };
    struct Case {
        Phase phase;
        // A value means the child ended with that status; an error means that waiting for it
        // failed. Both abandon the handover, with different wording.
        ExitText exit;
        std::string reason;
    } const cases[] = {
        {Phase::BeforeQuorum, "exit status: 1", "replacement worker exited before proxy quorum: exit status: 1"},
        {Phase::BeforeQuorum, std::unexpected(std::string("pidfd gone")),
         "cannot wait for replacement worker: pidfd gone"},
        {Phase::Drain, "signal: 9 (SIGKILL)", "replacement worker exited during inference drain: signal: 9 (SIGKILL)"},
        {Phase::Drain, std::unexpected(std::string("pidfd gone")),
         "cannot monitor replacement worker during inference drain: pidfd gone"},
        {Phase::BeforeHandoff, "exit status: 70", "replacement worker exited before systemd handoff: exit status: 70"},
        {Phase::BeforeHandoff, std::unexpected(std::string("pidfd gone")),
         "cannot monitor replacement worker before systemd handoff: pidfd gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TearDown();
        SetUp();
        fake = std::make_shared<FakeReplacement>();
        // SetUp() leaves the stream state alone, so the drain flag is put back here for each case.
        streams.streams.lock_ignoring_poison()->draining = false;
        switch (c.phase) {
            case Phase::BeforeQuorum:
                set_streams(0);
                start(HandoverState::ReplacementReady);
                break;
            case Phase::Drain:
                // The open stream holds the driver in the drain phase, because the count never
                // reaches 0.
                set_streams(1);
                start(HandoverState::DrainAuthorized);
                ASSERT_TRUE(test::wait_until([&] { return record_in(HandoverState::Draining); }, "draining"));
                break;
            case Phase::BeforeHandoff:
                set_streams(0);
                // Enough refusals that the transfer never succeeds, which holds the driver in its
                // retry loop with the record in Committing.
                refusals = 1'000'000;
                start(HandoverState::DrainAuthorized);
                ASSERT_TRUE(test::wait_until([&] { return record_in(HandoverState::Committing); }, "committing"));
                break;
        }
        // The driver has to be waiting in the chosen phase first. After that the child's end alone
        // wakes it: the clock is not advanced before join().
        ASSERT_TRUE(parked());
        fake->end(c.exit);
        join();
        expect_abandoned(c.reason);
    }
}

// Changes the record behind the driver's back while it waits. The driver rolls back each time, but
// removes the record only if it still belongs to this handover.
TEST_F(HandoverDriverTest, RecordTroubleAbandonsTheHandoverAndRestoresTheGateway) {
    struct Case {
        HandoverState start;
        std::function<void(HandoverDriverTest&)> trouble;
        // Left empty where the exact wording is not part of the test; the comparison is then
        // skipped.
        std::string reason;
        // True for a record of another generation and for one that cannot be read, as neither can
        // be shown to belong to this driver.
        bool record_kept;
    } const cases[] = {
        {HandoverState::Prepared, [](HandoverDriverTest& t) { t.set_state(HandoverState::Complete); },
         "handover state complete cannot wait for drain authorization", false},
        {HandoverState::DrainAuthorized, [](HandoverDriverTest& t) { t.set_state(HandoverState::Complete); },
         "worker handover can no longer be aborted", false},
        {HandoverState::DrainAuthorized, [](HandoverDriverTest& t) { t.set_state(HandoverState::OldResumed); },
         "handover state old_resumed cannot wait for an abort request", false},
        // Not ours any more: the other generation's record stays.
        {HandoverState::DrainAuthorized,
         [](HandoverDriverTest& t) { t.change_record([](HandoverRecord& r) { r.generation = "another"; }); },
         "handover record was replaced by another generation", true},
        {HandoverState::DrainAuthorized,
         [](HandoverDriverTest& t) {
             // Text that does not parse as JSON, so the driver cannot tell which state or
             // generation the record holds.
             write_file(t.record_path(), "{not json");
             ::chmod(t.record_path().c_str(), 0600);
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TearDown();
        SetUp();
        fake = std::make_shared<FakeReplacement>();
        streams.streams.lock_ignoring_poison()->draining = false;
        // One open stream keeps the drain going until the trouble arrives; with none, the driver
        // would go straight on to the commit.
        set_streams(c.start == HandoverState::DrainAuthorized ? 1 : 0);
        start(c.start);
        if (c.start == HandoverState::DrainAuthorized) {
            ASSERT_TRUE(test::wait_until([&] { return record_in(HandoverState::Draining); }, "draining"));
        }
        ASSERT_TRUE(parked());
        c.trouble(*this);
        // One poll period, after which the driver reads the changed record.
        clock.advance(250ms);
        join();
        EXPECT_EQ(read_file(executable()), "old build");
        auto m = handover::update_marker_read(marker());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->state, handover::kMarkerRolledBack);
        if (!c.reason.empty()) {
            EXPECT_EQ(m->rollback_reason, std::optional<std::string>(c.reason));
        }
        EXPECT_EQ(std::filesystem::exists(record_path()), c.record_kept);
        EXPECT_FALSE(flags.yield_requested.load());
        EXPECT_FALSE(draining());
        // The replacement of an abandoned handover does not run on beside us.
        EXPECT_EQ(fake->terminations.load(), 1);
    }
}

TEST_F(HandoverDriverTest, AbandonedHandoverEndsAndReapsItsStillRunningReplacementBeforeServingAgain) {
    struct Case {
        const char* name;
        const char* script;
        bool needs_kill;
    } const cases[] = {
        {"honours SIGTERM", "", false},
        {"ignores SIGTERM", "trap '' TERM; ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Each child signals its own start: the folder outlives the cases.
        const auto ready = dir.path() / fmt::format("child-ready-{}", c.needs_kill);
        // The trap comes before the touch, so once the file exists SIGTERM is already ignored. An
        // ignored signal stays ignored across exec, so sleep does not react to it either, and exec
        // keeps the pid that was spawned.
        const std::string script = std::string(c.script) + "touch " + ready.string() + "; exec sleep 1000";
        auto spawned =
            ReplacementProcess::spawn("/bin/sh", {"/bin/sh", "-c", script}, {}, test::test_runtime().executor());
        ASSERT_TRUE(spawned);
        auto child = *spawned;
        // Without this wait SIGTERM could reach the shell before its trap is set, and the second
        // case would end like the first.
        ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }, "child started"));

        std::optional<test::LogCapture> log;
        // Only the stubborn child leaves time to read the log while it is still running.
        if (c.needs_kill) log.emplace();
        // Ownership is lost before the driver first looks.
        start(HandoverState::ReplacementReady, child, [](HandoverRecord& r) { r.generation = "another"; });
        if (c.needs_kill) {
            // The only sleep is the grace after SIGTERM.
            ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "grace begun"));
            // The child has survived SIGTERM, so only the kill after the grace period can end it.
            EXPECT_FALSE(child->has_exited());
            // The operator learns of the abandonment without waiting out the kill.
            EXPECT_NE(log->take().find("replacement failed; abandoning worker handover"), std::string::npos);
            // Ends the grace period, after which the child is killed and the outcome reads
            // SIGKILL.
            clock.advance(5s);
        }
        // When the old generation is released to serve, its child is gone.
        ASSERT_TRUE(test::wait_until([&] { return !flags.yield_requested.load(); }, "yield withdrawn"));
        // Clearing yield_requested lets the old generation serve again, so the child must have
        // been reaped before that and not merely signalled.
        EXPECT_TRUE(child->has_exited());
        join();
        // The outcome can still be asked for after the driver has waited for it, and its text
        // shows which signal ended the child.
        EXPECT_EQ(test::run(child->exited()), ExitText(c.needs_kill ? "signal: 9 (SIGKILL)" : "signal: 15 (SIGTERM)"));
        auto m = handover::update_marker_read(marker());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->rollback_reason, std::optional<std::string>("handover record was replaced by another generation"));
        if (!child->has_exited()) {
            // Leave no process behind on failure.
            rt::ManualClock quick;
            // A grace period of 0 s on a separate clock, so that this clean-up does not depend on
            // the test advancing time.
            auto ending = rt::spawn(test::test_runtime().executor(), child->terminate(quick, 0s));
            (void)test::run(ending.join());
        }
    }
}

// ---- abort finalisation and the completion event ---------------------------

class AbortFinalizationTest : public testing::Test {
protected:
    // Fills in only part of the record. The failure count matters because it is carried into the
    // completion event.
    void write_record(std::string generation, HandoverState state, std::uint64_t failures) {
        HandoverRecord r;
        r.generation = std::move(generation);
        r.token = "";
        r.old_pid = static_cast<std::uint32_t>(::getpid());
        r.state = state;
        r.systemd_barrier_failures = failures;
        ASSERT_TRUE(handover::handover_record_write(dir.path() / handover::kRecordFile, r));
    }
    std::filesystem::path record_path() const { return dir.path() / handover::kRecordFile; }

    test::TempDir dir;
    rt::ManualClock clock;
};

TEST_F(AbortFinalizationTest, CleansUpOnceTheReplacementIsGoneAndReportsTheAbort) {
    // A pid alone does not identify a process, since it can be used again. The start time next to
    // it tells two holders of the same pid apart.
    auto own_ticks = handover::current_process_identity();
    ASSERT_TRUE(own_ticks);
    struct Case {
        const char* name;
        ReplacementIdentity replacement;
        HandoverState state;
    } const cases[] = {
        {"exited (another process's start time)",
         {static_cast<std::uint32_t>(::getpid()), *own_ticks + 1},
         HandoverState::AbortFinalized},
        {"never had its start time recorded",
         {static_cast<std::uint32_t>(::getpid()), std::nullopt},
         HandoverState::AbortFinalized},
        {"already marked aborted", {std::nullopt, std::nullopt}, HandoverState::Aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_record(std::string(kGeneration), c.state, 3);
        auto [tx, rx] = make_outbound_queue(4);
        // Run directly to its end with no advance of the clock: in these cases there is nothing to
        // wait for.
        test::run(handover_abort_finalization({.generation = std::string(kGeneration),
                                               .replacement = c.replacement,
                                               .runtime_dir = dir.path(),
                                               .node_id = "node-1",
                                               .outbound = tx,
                                               .clock = &clock}));
        // The record goes and exactly one event is queued, carrying the 3 failures that were
        // written into the record.
        EXPECT_FALSE(std::filesystem::exists(record_path()));
        ASSERT_EQ(rx.size(), 1u);
        auto message = test::run(rx.recv());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->type, kHandoverCompleteType);
        EXPECT_EQ(boost::json::serialize(message->payload),
                  R"({"nodeId":"node-1","generation":"0123456789abcdef0123456789abcdef","aborted":true,)"
                  R"("systemdBarrierFailures":3})");
    }
}

// The finalize command's reply goes before the finalisation's event; a reply
// that never leaves holds the finalisation up only so long.
TEST_F(AbortFinalizationTest, StartsOnlyOnceTheFinalizeReplyHasLeft) {
    for (const bool reply_leaves : {true, false}) {
        SCOPED_TRACE(reply_leaves ? "reply taken" : "reply never taken");
        write_record(std::string(kGeneration), HandoverState::Aborted, 0);
        auto [tx, rx] = make_outbound_queue(4);
        // The receipt ties the finalisation to one particular reply: the same object is given to
        // the finalisation here and to the push of that reply below.
        const ReplyReceipt reply = ReplyReceipt::make();
        // Spawned rather than run, because it has to wait while the test pushes and takes
        // messages.
        auto finalizing = rt::spawn(test::test_runtime().executor(),
                                    handover_abort_finalization({.generation = std::string(kGeneration),
                                                                 .replacement = {std::nullopt, std::nullopt},
                                                                 .runtime_dir = dir.path(),
                                                                 .node_id = "node-1",
                                                                 .outbound = tx,
                                                                 .clock = &clock,
                                                                 .reply = reply}));
        // Another command's response leaving settles nothing.
        WsMessage other{.type = std::string(kCommandResponseType), .request_id = "other", .payload = {}};
        // Has the right message type but a receipt of its own, so taking it from the queue must
        // not release the finalisation.
        ASSERT_TRUE(test::run(tx.push(other, 1s, clock, ReplyReceipt::make())));
        ASSERT_TRUE(test::run(rx.recv()));
        // The single sleeper is the finalisation, waiting for its reply with a time limit.
        ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "waiting for the reply"));
        // A pause in real time gives a finalisation that was released too early the chance to show
        // itself. The manual clock stands still, so the time limit cannot run out meanwhile.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(std::filesystem::exists(record_path())) << "cleaned up before the reply left";
        EXPECT_EQ(rx.size(), 0u);
        if (reply_leaves) {
            WsMessage own{.type = std::string(kCommandResponseType), .request_id = "fin", .payload = {}};
            ASSERT_TRUE(test::run(tx.push(own, 1s, clock, reply)));
            // Taking the reply from the queue is what counts as its leaving, and it comes out
            // ahead of the completion event.
            auto first = test::run(rx.recv());
            ASSERT_TRUE(first);
            EXPECT_EQ(first->request_id, std::optional<std::string>("fin"));
        } else {
            // The reply stays unsent, and 2 s on the clock are enough to end the wait.
            clock.advance(2s);
        }
        EXPECT_TRUE(test::run(finalizing.join()).has_value());
        EXPECT_FALSE(std::filesystem::exists(record_path()));
        // The event arrives in both cases; a lost reply delays the finalisation but does not
        // cancel it.
        auto event = test::run(rx.recv());
        ASSERT_TRUE(event);
        EXPECT_EQ(event->type, kHandoverCompleteType);
    }
}

TEST_F(AbortFinalizationTest, NothingIsReportedWhenTheCleanUpCannotHappen) {
    auto own_ticks = handover::current_process_identity();
    ASSERT_TRUE(own_ticks);
    // The test process itself with its true start time, so this replacement is still running
    // however long the clean-up waits.
    const ReplacementIdentity running{static_cast<std::uint32_t>(::getpid()), *own_ticks};
    // With no pid there is nothing to wait for, so the second case gets as far as the generation
    // check.
    const ReplacementIdentity gone{std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        ReplacementIdentity replacement;
        std::string record_generation;
        std::string logged;
    } const cases[] = {
        {"a replacement that keeps running", running, std::string(kGeneration),
         "timed out after 300s waiting for the aborted replacement process to exit in handover generation "
         "0123456789abcdef0123456789abcdef (last state: abort_finalized); inspect the replacement process and "
         "retry abort finalization after it exits"},
        {"a record of another generation", gone, "fedcba9876543210fedcba9876543210",
         "handover record was replaced by another generation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_record(c.record_generation, HandoverState::AbortFinalized, 0);
        auto [tx, rx] = make_outbound_queue(4);
        test::LogCapture log;
        auto task = rt::spawn(test::test_runtime().executor(),
                              handover_abort_finalization({.generation = std::string(kGeneration),
                                                           .replacement = c.replacement,
                                                           .runtime_dir = dir.path(),
                                                           .node_id = "node-1",
                                                           .outbound = tx,
                                                           .clock = &clock}));
        // Waiting goes on through the window and ends at its deadline.
        while (!task.is_finished()) {
            // Either the task sleeps before its next poll or it has ended, so the clock moves only
            // while the task is waiting on it.
            ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1 || task.is_finished(); }, "poll"));
            // Steps of 100 s bring the running replacement to its deadline of 300 s in a few
            // rounds.
            if (!task.is_finished()) clock.advance(100s);
        }
        EXPECT_TRUE(test::run(task.join()).has_value());
        // The task itself ends normally; the failure shows only in the log, in the missing event
        // and in the record that stays for another try.
        EXPECT_EQ(rx.size(), 0u);
        EXPECT_TRUE(std::filesystem::exists(record_path()));
        const auto text = log.take();
        EXPECT_NE(text.find("could not clean the finalized worker handover abort"), std::string::npos) << text;
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

TEST(HandoverCompleteSend, CompletedHandoverOmitsTheOutcomeAndAFullQueueDropsIt) {
    // One place only, so that a second event finds the queue full.
    auto [tx, rx] = make_outbound_queue(1);
    handover_complete_send(tx, "node-1", kGeneration, std::nullopt, 0);
    ASSERT_EQ(rx.size(), 1u);
    auto message = test::run(rx.recv());
    ASSERT_TRUE(message);
    // With no outcome given the "aborted" key is left out altogether rather than sent as false or
    // null.
    EXPECT_EQ(boost::json::serialize(message->payload),
              R"({"nodeId":"node-1","generation":"0123456789abcdef0123456789abcdef","systemdBarrierFailures":0})");

    // Fills the only place. The log capture starts after it, so the line found below belongs to
    // the next call.
    handover_complete_send(tx, "node-1", kGeneration, std::nullopt, 0);
    test::LogCapture log;
    handover_complete_send(tx, "node-1", kGeneration, true, 0);
    EXPECT_NE(log.take().find("outbound WS channel full — dropping event"), std::string::npos);
    // Still one message: the new event was dropped, and the call returned without waiting for
    // room.
    EXPECT_EQ(rx.size(), 1u);
}

}  // namespace
}  // namespace corvane::selfupdate
