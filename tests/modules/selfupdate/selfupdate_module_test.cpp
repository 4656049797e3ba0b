/*
 * Drives the self-update module through its commands, its capability report and its background
 * tasks, using a handover record on disk, environment variables and a hand-moved clock as inputs.
 * Each test picks the side this process plays: be_replacement() sets the variables of a
 * replacement, while record() names this very process as the old generation. put() writes the
 * record, handle() builds a fresh module and runs one command to its end, and the test then
 * compares the reply, the record, the flags and the finalizations started. The metric tests start
 * a task instead and let it poll once per step() by advancing SteppingClock.
 */
#include "modules/selfupdate/selfupdate_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fs/file_io.h"
#include "handover/record.h"
#include "rt/rt_test_support.h"

namespace corvane::selfupdate {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using handover::HandoverRecord;
using handover::HandoverState;
using namespace std::chrono_literals;

// Handed over by address as the context's engine_runtime, so a test chooses the runtime kind
// without depending on the host it runs on.
std::string_view docker_runtime() { return "docker"; }
std::string_view process_runtime() { return "process"; }

// Counts the sleeps begun, so a test knows the metric task has finished a
// pass and is waiting for the next.
class SteppingClock final : public rt::Clock {
public:
    time_point now() const override { return manual_.now(); }
    std::int64_t unix_millis() const override { return manual_.unix_millis(); }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        // An asio awaitable does not run until it is awaited, so this counts waits that really
        // began, not calls to sleep_until().
        ++entered_;
        auto sleeping = manual_.sleep_until(deadline);
        // An awaitable can only be moved, and co_await consumes it, hence the std::move.
        co_await std::move(sleeping);
    }
    // Blocking waits are passed on without being counted, so entered() speaks for the coroutine
    // waits only.
    bool sleep_until_blocking(time_point deadline, std::stop_token stop) override {
        return manual_.sleep_until_blocking(deadline, std::move(stop));
    }
    void advance(duration d) { manual_.advance(d); }
    std::size_t entered() const { return entered_.load(); }

private:
    rt::ManualClock manual_;
    // Atomic because the task raises it on its executor while the test polls entered().
    std::atomic<std::size_t> entered_{0};
};

// Copies of the values a finalization was started with, kept so they can be compared after the
// command has returned.
struct StartedFinalization {
    std::string generation;
    ReplacementIdentity replacement;
    std::filesystem::path runtime_dir;
    std::string node_id;
};

class SelfUpdateModuleTest : public testing::Test {
protected:
    SelfUpdateModuleTest() {
        std::filesystem::create_directories(runtime_dir());
        std::filesystem::create_directories(state_dir());
        // A handover environment inherited from the calling shell would make this process look
        // like a replacement, so each test starts with these variables unset.
        for (const char* name :
             {"CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT", "CRVN_HANDOVER_OLD_PID"})
            env.unset(name);
        // The context gets the sending end and the fixture keeps the receiving end, which is how
        // events() sees what the module sends.
        auto [sender, receiver] = make_outbound_queue();
        outbound.emplace(std::move(receiver));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->worker_id = "node-7";
        ctx->runtime_dir = runtime_dir();
        ctx->outbound = sender;
        ctx->executor = test::test_runtime().executor();
        // The clock is lent by address, so a task that uses this context must be gone before the
        // fixture is destroyed. The tests keep their tasks in locals, which die first.
        ctx->clock = &clock;
        ctx->engine_runtime = &docker_runtime;
        context = ctx;
    }

    std::filesystem::path runtime_dir() const { return dir.path() / "run"; }
    std::filesystem::path state_dir() const { return dir.path() / "state"; }
    std::filesystem::path record_path() const { return runtime_dir() / handover::kRecordFile; }

    // This process as the replacement of handover `generation`.
    void be_replacement(const std::string& generation) {
        // The token and port equal those that record() writes, so a record made for the same
        // generation counts as this replacement's own. Drain refuses a record with a different
        // token even when the generation matches.
        env.set("CRVN_HANDOVER_GENERATION", generation);
        env.set("CRVN_HANDOVER_TOKEN", "tok-1");
        env.set("CRVN_HANDOVER_GATEWAY_PORT", "9301");
        env.set("CRVN_HANDOVER_OLD_PID", "4000");
    }

    // A record whose old generation is this process.
    static HandoverRecord record(const std::string& generation, HandoverState state) {
        HandoverRecord r;
        r.generation = generation;
        r.token = "tok-1";
        r.expected_artifact_sha256 = "ab";
        // A pid can be reused by a later process, so the old generation is identified by its pid
        // together with its start time. Finalizing an abort checks both.
        r.old_pid = static_cast<std::uint32_t>(::getpid());
        r.old_start_ticks = handover::current_process_identity().value();
        // This pair comes back as ReplacementIdentity{4242, 99} when an abort is finalized.
        r.replacement_pid = 4242;
        r.replacement_start_ticks = 99;
        r.gateway_port = 9301;
        r.old_gateway_port = 8301;
        r.active_streams = 1;
        r.systemd_barrier_failures = 0;
        r.created_at_ms = 1'700'000'000'000;
        // 600,000 ms, that is ten minutes, after created_at_ms.
        r.expires_at_ms = 1'700'000'600'000;
        r.state = state;
        return r;
    }

    // A failed ASSERT leaves only this helper: the calling test is marked as failed but carries
    // on.
    void put(const HandoverRecord& r) { ASSERT_TRUE(handover::handover_record_write(record_path(), r)); }
    // value() throws when the record is missing or unreadable, which ends the test there.
    HandoverRecord on_disk() const { return handover::handover_record_read(record_path()).value(); }
    // Raw bytes, so that even a rewrite with equal contents but another layout shows up as a
    // change. A missing file reads as an empty string.
    std::string record_bytes() const { return fs::read_file(record_path()).value_or(""); }

    std::shared_ptr<const CommandModule> module() {
        // The module borrows the fixture's members by pointer or through lambdas that read them
        // when called. A test may therefore change key or owns_lock after building a module. Since
        // each call makes a new module, anything remembered from one handle() to the next must
        // live outside it.
        SelfUpdateModuleEnv e;
        e.state_dir = state_dir();
        // Required but not ready, with a reason: the status test expects these three values back
        // in systemdHandover.
        e.systemd_readiness = [] { return handover::SystemdHandoverCheck{true, false, "no NOTIFY_SOCKET"}; };
        e.owns_node_lock = [this] { return owns_lock.load(); };
        e.flags = &flags;
        e.committed = &committed;
        e.streams = &streams;
        e.signing_key = [this]() -> std::optional<std::string> { return key; };
        // Stands in for the real finalization: it notes the arguments and starts nothing. The lock
        // is needed because the command runs on an executor, not necessarily on the test's thread.
        e.start_abort_finalization = [this](asio::any_io_executor, AbortFinalizationContext c) {
            std::lock_guard lock(started_mutex);
            started.push_back({c.generation, c.replacement, c.runtime_dir, c.node_id});
        };
        return make_selfupdate_module(std::move(e));
    }

    ModuleResult handle(std::string_view command, bj::value payload) {
        // Held in a local so that the module outlives the coroutine, which may still use it after
        // a suspension.
        auto m = module();
        return test::run(m->handle(std::string(command), std::move(payload), context));
    }

    static bj::value generation_payload(std::string_view generation) { return bj::object{{"generation", generation}}; }

    std::vector<StartedFinalization> started_finalizations() {
        // Returns a copy made under the lock, so the caller can inspect it while later commands
        // append.
        std::lock_guard lock(started_mutex);
        return started;
    }

    // Every event queued so far.
    std::vector<WsMessage> events() {
        // Takes the messages out of the queue: a second call returns only what was sent since the
        // first. The metric tests use this to look at the completion apart from the earlier
        // counts.
        std::vector<WsMessage> out;
        while (outbound->size() > 0) out.push_back(test::run(outbound->recv()).value());
        return out;
    }

    // Members are destroyed in reverse order, so the directory, declared first, is removed after
    // everything that may use files in it.
    test::TempDir dir;
    test::ScopedEnv env;
    SteppingClock clock;
    // The flags, the commit mark and the stream state are lent to each module by address, so a
    // test can set them before a command and read them after it.
    handover::HandoverFlags flags;
    std::atomic<bool> committed{false};
    std::atomic<bool> owns_lock{true};
    gateway::GatewayStreamState streams;
    // An empty optional means that no signing key is available, which the capability report tells
    // apart from a present one.
    std::optional<std::string> key = std::string("RWQ-test-key");
    // Optional because the receiver only exists once the constructor body has made the queue.
    std::optional<OutboundReceiver> outbound;
    std::shared_ptr<const ModuleContext> context;
    // Guards started.
    std::mutex started_mutex;
    std::vector<StartedFinalization> started;
};

TEST_F(SelfUpdateModuleTest, RefusalsComeBeforeAnyRecordChange) {
    put(record("gen-a", HandoverState::Draining));
    const std::string before = record_bytes();

    struct Case {
        const char* what;
        std::string_view command;
        bj::value payload;
        // False unsets the generation variable, which makes this process the old generation in the
        // module's eyes.
        bool replacement;
        bool committed;
        std::string error;
    };
    // The rows also fix the order of the checks. An abort for gen-b outside a replacement, with
    // committed set, breaks three rules at once, yet the reply names the commit: that check comes
    // first. In the last row the generation and the process both match the record, so ownership
    // passes and the state table is what refuses draining.
    const Case cases[] = {
        {"unknown command", "cmd:handover_other", generation_payload("gen-a"), true, false,
         "selfupdate owns no command cmd:handover_other"},
        {"no payload", kCmdHandoverDrain, nullptr, true, false, "handover command requires generation"},
        {"generation not a text", kCmdHandoverAbort, bj::object{{"generation", 7}}, true, false,
         "handover command requires generation"},
        {"payload not an object", kCmdHandoverAbortFinalize, bj::value("gen-a"), true, false,
         "handover command requires generation"},
        {"drain in the old generation", kCmdHandoverDrain, generation_payload("gen-a"), false, false,
         "this worker is not a handover replacement"},
        {"abort in the old generation", kCmdHandoverAbort, generation_payload("gen-a"), false, false,
         "this worker is not a handover replacement"},
        {"drain of another generation", kCmdHandoverDrain, generation_payload("gen-b"), true, false,
         "handover generation mismatch"},
        {"abort of another generation", kCmdHandoverAbort, generation_payload("gen-b"), true, false,
         "handover generation mismatch"},
        {"abort once committed", kCmdHandoverAbort, generation_payload("gen-a"), true, true,
         "handover already committed and cannot be aborted"},
        {"committed outranks a missing generation check", kCmdHandoverAbort, generation_payload("gen-b"), false, true,
         "handover already committed and cannot be aborted"},
        {"finalize of another generation", kCmdHandoverAbortFinalize, generation_payload("gen-b"), false, false,
         "handover abort does not belong to this old generation"},
        {"finalize before the old generation resumed", kCmdHandoverAbortFinalize, generation_payload("gen-a"), false,
         false, "handover state draining cannot transition to abort_finalized"},
    };
    for (const Case& c : cases) {
        // Removing the generation alone is enough: the token, port and old pid set by earlier rows
        // stay in the environment and do not make a replacement.
        if (c.replacement)
            be_replacement("gen-a");
        else
            env.unset("CRVN_HANDOVER_GENERATION");
        // Set for each row, so a committed row cannot influence the ones after it.
        committed = c.committed;
        auto outcome = handle(c.command, c.payload);
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error().kind(), ModuleError::Kind::Failed) << c.what;
        EXPECT_EQ(outcome.error().text(), c.error) << c.what;
        // A refusal must leave the file byte for byte as it was, since the other process acts on
        // what the record says.
        EXPECT_EQ(record_bytes(), before) << c.what;
        EXPECT_FALSE(flags.abort_pending) << c.what;
    }
    EXPECT_TRUE(started_finalizations().empty());
}

TEST_F(SelfUpdateModuleTest, DrainAuthorisesThisReplacementsRecordOnly) {
    be_replacement("gen-a");
    put(record("gen-a", HandoverState::ReplacementReady));
    auto drained = handle(kCmdHandoverDrain, generation_payload("gen-a"));
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(bj::serialize(*drained), R"({"ok":true,"generation":"gen-a"})");
    EXPECT_EQ(on_disk().state, HandoverState::DrainAuthorized);
    // record() wrote 4242 as the replacement's pid; a drain that succeeds puts the pid of the
    // process handling it there.
    EXPECT_EQ(on_disk().replacement_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(flags.abort_pending);

    // Same generation, but the record carries another token: not ours.
    HandoverRecord foreign = record("gen-a", HandoverState::ReplacementReady);
    foreign.token = "tok-other";
    put(foreign);
    auto refused = handle(kCmdHandoverDrain, generation_payload("gen-a"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "handover record no longer belongs to this replacement");
    // The refused drain has neither advanced the state nor claimed the record for this pid.
    EXPECT_EQ(on_disk(), foreign);

    std::filesystem::remove(record_path());
    auto missing = handle(kCmdHandoverDrain, generation_payload("gen-a"));
    ASSERT_FALSE(missing);
    // Only some explanation is required here; the wording for an absent record is left open.
    EXPECT_FALSE(missing.error().text().empty());
}

TEST_F(SelfUpdateModuleTest, AbortRequestsTheOldGenerationToResumeUntilItCommits) {
    be_replacement("gen-a");
    put(record("gen-a", HandoverState::Draining));
    // Draining can still be turned back: the replacement writes abort_requested for the old
    // generation to act on and raises its own abort_pending flag.
    auto aborted = handle(kCmdHandoverAbort, generation_payload("gen-a"));
    ASSERT_TRUE(aborted) << aborted.error().text();
    EXPECT_EQ(bj::serialize(*aborted), R"({"ok":true,"generation":"gen-a","oldResuming":true})");
    EXPECT_EQ(on_disk().state, HandoverState::AbortRequested);
    EXPECT_TRUE(flags.abort_pending);

    // The old generation has written "committing" but the replacement has not
    // taken the lock yet: the transition table refuses, and no abort is flagged.
    flags.abort_pending = false;
    put(record("gen-a", HandoverState::Committing));
    auto late = handle(kCmdHandoverAbort, generation_payload("gen-a"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "handover state committing cannot transition to abort_requested");
    // Overwriting committing would let the old generation carry on with its commit while the
    // replacement believes in an abort, so both the record and the flag have to stay put.
    EXPECT_EQ(on_disk().state, HandoverState::Committing);
    EXPECT_FALSE(flags.abort_pending);
}

TEST_F(SelfUpdateModuleTest, AbortFinalizeClosesTheRecordOnceAndReusesTheIdentity) {
    // The slot is process-wide: a generation of this test's own.
    const std::string generation = fmt::format("gen-final-{}", reinterpret_cast<std::uintptr_t>(this));
    // Asking for the abort is not enough: the old generation must have reached old_resumed before
    // the abort can be finalized.
    put(record(generation, HandoverState::AbortRequested));
    auto early = handle(kCmdHandoverAbortFinalize, generation_payload(generation));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), "handover state abort_requested cannot transition to abort_finalized");

    // A record whose old generation is another process.
    HandoverRecord foreign = record(generation, HandoverState::OldResumed);
    // Any pid other than this one will do; no process needs to have it.
    foreign.old_pid = static_cast<std::uint32_t>(::getpid()) + 1;
    put(foreign);
    auto not_ours = handle(kCmdHandoverAbortFinalize, generation_payload(generation));
    ASSERT_FALSE(not_ours);
    EXPECT_EQ(not_ours.error().text(), "handover abort does not belong to this old generation");
    // This pid, but an earlier process by its start time.
    foreign = record(generation, HandoverState::OldResumed);
    foreign.old_start_ticks += 1;
    put(foreign);
    auto reused_pid = handle(kCmdHandoverAbortFinalize, generation_payload(generation));
    ASSERT_FALSE(reused_pid);
    EXPECT_EQ(reused_pid.error().text(), "handover abort does not belong to this old generation");
    // Three refusals so far, and none of them has started a finalization.
    EXPECT_TRUE(started_finalizations().empty());

    // Now the pid, the start time and the state all fit, so this is the first call that may close
    // the record.
    put(record(generation, HandoverState::OldResumed));
    { std::ofstream(runtime_dir() / handover::kClaimFile) << "claimed"; }
    auto finalized = handle(kCmdHandoverAbortFinalize, generation_payload(generation));
    ASSERT_TRUE(finalized) << finalized.error().text();
    EXPECT_EQ(bj::serialize(*finalized), fmt::format(R"({{"ok":true,"generation":"{}"}})", generation));
    HandoverRecord expected = record(generation, HandoverState::AbortFinalized);
    // Closing wipes the token and the expiry and changes the state. The whole-record comparison
    // below shows that the other fields, the replacement's identity among them, survive.
    expected.token.clear();
    expected.expires_at_ms = 0;
    EXPECT_EQ(on_disk(), expected);
    // The claim file goes together with the record's closing.
    EXPECT_FALSE(std::filesystem::exists(runtime_dir() / handover::kClaimFile));
    auto runs = started_finalizations();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].generation, generation);
    // Taken from the record at the moment of closing; the repeat below must still report it.
    EXPECT_EQ(runs[0].replacement, (ReplacementIdentity{4242, 99}));
    EXPECT_EQ(runs[0].runtime_dir, runtime_dir());
    EXPECT_EQ(runs[0].node_id, "node-7");

    // Again for the same generation: the record, whatever it says now, is left
    // alone and the stored identity starts another finalisation.
    HandoverRecord moved_on = record(generation, HandoverState::Aborted);
    // A repeat that read the record again would report pid 1, or be refused because of the aborted
    // state. Getting 4242 back proves that the stored identity was used.
    moved_on.replacement_pid = 1;
    put(moved_on);
    const std::string bytes = record_bytes();
    auto again = handle(kCmdHandoverAbortFinalize, generation_payload(generation));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(bj::serialize(*again), bj::serialize(*finalized));
    EXPECT_EQ(record_bytes(), bytes);
    runs = started_finalizations();
    // One finalization per accepted command: the repeat adds a run and does not count as already
    // done.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].replacement, (ReplacementIdentity{4242, 99}));
    EXPECT_EQ(runs[1].generation, generation);
}

TEST_F(SelfUpdateModuleTest, StatusReportsTheRecordSummaryOrNullAndTheLocalFacts) {
    // With no record on disk the command still succeeds: handover is null and the local facts are
    // filled in.
    auto none = handle(kCmdHandoverStatus, nullptr);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(bj::serialize(*none),
              R"({"handover":null,"systemdHandover":{"required":true,"ready":false,"detail":"no NOTIFY_SOCKET"},)"
              R"("localActiveStreams":0,"ownsKernelLock":true})");

    HandoverRecord r = record("gen-s", HandoverState::Draining);
    // The replacement's identity is optional in a record, and an absent pid must appear as null in
    // the summary, not be dropped.
    r.replacement_pid.reset();
    r.replacement_start_ticks.reset();
    r.systemd_barrier_failures = 3;
    put(r);
    // The lock lasts only for this statement, so it is free again when the command reads the
    // count. The value 2 differs from the record's active_streams of 1, which shows that the two
    // figures come from separate sources.
    streams.streams.lock().value()->active = 2;
    owns_lock = false;
    // Status takes no payload: whatever comes is ignored.
    auto some = handle(kCmdHandoverStatus, bj::value("ignored"));
    ASSERT_TRUE(some) << some.error().text();
    // Comparing the full text also shows that the token and the expiry are not part of the
    // summary.
    EXPECT_EQ(bj::serialize(some->at("handover")),
              fmt::format(R"({{"generation":"gen-s","state":"draining","oldPid":{},"replacementPid":null,)"
                          R"("oldGatewayPort":8301,"gatewayPort":9301,"activeStreams":1,"systemdBarrierFailures":3,)"
                          R"("createdAtMs":1700000000000}})",
                          ::getpid()));
    EXPECT_EQ(some->at("localActiveStreams"), 2);
    EXPECT_EQ(some->at("ownsKernelLock"), false);

    // An unreadable record reads as none.
    { std::ofstream(record_path(), std::ios::trunc) << "{not json"; }
    auto broken = handle(kCmdHandoverStatus, nullptr);
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->at("handover").is_null());
}

TEST_F(SelfUpdateModuleTest, CapabilityFollowsRuntimeKeyAndMarker) {
    struct Case {
        // A plain function pointer, so a row can be assigned straight to engine_runtime and also
        // called for the failure text.
        std::string_view (*runtime)();
        bool key;
        // Empty means that no marker file exists for the row.
        std::optional<std::string> marker_state;
        std::optional<std::string> reason;
        bool available;
        std::string detail;
    };
    // The runtime decides first, then the key, then the marker. A process runtime gives the same
    // detail with or without a key, and docker without a key says "not configured" even though a
    // fresh marker exists. An unknown marker state reads like no marker, and a rollback without a
    // reason leaves the text after the colon empty.
    const Case cases[] = {
        {process_runtime, true, std::nullopt, std::nullopt, false,
         "self-update unavailable in immutable process runtime"},
        {process_runtime, false, std::nullopt, std::nullopt, false,
         "self-update unavailable in immutable process runtime"},
        {docker_runtime, false, "fresh", std::nullopt, false, "not configured (no CRVN_UPDATE_PUBKEY embedded)"},
        {docker_runtime, true, std::nullopt, std::nullopt, true, "signing key present"},
        {docker_runtime, true, "rolled_back", "startup crash loop", true,
         "rolled back after crash loop: startup crash loop"},
        {docker_runtime, true, "rolled_back", std::nullopt, true, "rolled back after crash loop: "},
        {docker_runtime, true, "fresh", std::nullopt, true, "signing key present; update pending confirmation"},
        {docker_runtime, true, "stable", std::nullopt, true, "signing key present"},
        {docker_runtime, true, "from-a-newer-build", std::nullopt, true, "signing key present"},
    };
    const auto marker_path = handover::update_marker_path(state_dir());
    for (const Case& c : cases) {
        key = c.key ? std::optional<std::string>("RWQ-test-key") : std::nullopt;
        // Clears the previous row's marker, so a row without one really has none. Removing a file
        // that does not exist is not an error.
        std::filesystem::remove(marker_path);
        if (c.marker_state) {
            handover::UpdateMarker marker{*c.marker_state, "1.2.3", 1, {}, c.marker_state == "rolled_back", c.reason};
            ASSERT_TRUE(handover::update_marker_write(marker_path, marker));
        }
        // Only the runtime is filled in: the capability must be answerable without a queue, clock
        // or executor in the context.
        ModuleContext ctx;
        ctx.engine_runtime = c.runtime;
        const ModuleCapability capability = module()->capability(ctx);
        const std::string what = fmt::format("{} key={} marker={}", c.runtime(), c.key, c.marker_state.value_or("-"));
        EXPECT_EQ(capability.name, "selfupdate") << what;
        EXPECT_EQ(capability.available, c.available) << what;
        EXPECT_EQ(capability.detail, c.detail) << what;
    }
}

class SelfUpdateMetricTest : public SelfUpdateModuleTest {
protected:
    // Lets the task finish its pass and start the next wait.
    void step() {
        // Read before the clock moves. Read afterwards, it could already include the next wait,
        // and the check below would then wait for yet another one.
        const std::size_t before = clock.entered();
        clock.advance(100ms);
        ASSERT_TRUE(rt_test::eventually([&] { return clock.entered() > before; })) << "the task stopped polling";
    }

    static std::vector<std::string> types(const std::vector<WsMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.type);
        return out;
    }
};

TEST_F(SelfUpdateMetricTest, OnlyACurrentHandoverEnvironmentStartsTheTask) {
    EXPECT_TRUE(module()->background_tasks(context).empty()) << "no handover environment";
    be_replacement("gen-m");
    committed = true;
    // The environment alone would qualify, but after a commit there is no handover left to report
    // on.
    EXPECT_TRUE(module()->background_tasks(context).empty()) << "committed";
}

TEST_F(SelfUpdateMetricTest, BarrierFailuresAreReportedAsTheyGrowThenTheCompletionOnce) {
    be_replacement("gen-m");
    put(record("gen-m", HandoverState::Draining));
    auto tasks = module()->background_tasks(context);
    ASSERT_EQ(tasks.size(), 1u);
    // Time may only move once the task is waiting. An advance made earlier would pass before the
    // task had set its deadline and would not wake it.
    ASSERT_TRUE(rt_test::eventually([&] { return clock.entered() == 1; }));
    step();
    EXPECT_TRUE(events().empty()) << "no failure counted yet";

    HandoverRecord r = record("gen-m", HandoverState::Draining);
    r.systemd_barrier_failures = 1;
    put(r);
    // The first step reports the count of 1; the second sees the same count and must stay silent.
    step();
    step();
    std::filesystem::remove(record_path());
    step();  // a vanished record is skipped, not a fall to zero
    // The count is compared with the last one reported, so after the gap 2 is news. Had the
    // missing record counted as zero, its return could have been reported wrongly.
    r.systemd_barrier_failures = 2;
    put(r);
    step();
    auto metrics = events();
    ASSERT_EQ(types(metrics), (std::vector<std::string>{"worker:handover_metric", "worker:handover_metric"}));
    EXPECT_EQ(bj::serialize(metrics[0].payload),
              R"({"nodeId":"node-7","generation":"gen-m","systemdBarrierFailures":1})");
    EXPECT_EQ(bj::serialize(metrics[1].payload),
              R"({"nodeId":"node-7","generation":"gen-m","systemdBarrierFailures":2})");

    committed = true;
    // Not step(): after a commit the task ends instead of waiting again, so step() would look for
    // a wait that never begins.
    clock.advance(100ms);
    ASSERT_TRUE(rt_test::eventually([&] { return tasks[0].is_finished(); }));
    auto completion = events();
    ASSERT_EQ(types(completion), (std::vector<std::string>{"worker:handover_complete"}));
    // The completion carries the last count, 2, although that number has already been sent as a
    // metric.
    EXPECT_EQ(bj::serialize(completion[0].payload),
              R"({"nodeId":"node-7","generation":"gen-m","systemdBarrierFailures":2})");
}

TEST_F(SelfUpdateMetricTest, ACountThatNeverGrowsSendsOnlyTheCompletion) {
    be_replacement("gen-q");
    put(record("gen-q", HandoverState::Committing));
    auto tasks = module()->background_tasks(context);
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(rt_test::eventually([&] { return clock.entered() == 1; }));
    // One pass with a count of zero, which must send nothing because zero is the starting point
    // and not growth.
    step();
    // The replacement completes the record and commits.
    HandoverRecord complete = record("gen-q", HandoverState::Complete);
    complete.token.clear();
    // Written before committed is set, so the pass that notices the commit finds the finished
    // record.
    put(complete);
    committed = true;
    clock.advance(100ms);
    ASSERT_TRUE(rt_test::eventually([&] { return tasks[0].is_finished(); }));
    auto sent = events();
    ASSERT_EQ(types(sent), (std::vector<std::string>{"worker:handover_complete"}));
    // The completion is sent even when there were no failures, with an explicit 0.
    EXPECT_EQ(bj::serialize(sent[0].payload), R"({"nodeId":"node-7","generation":"gen-q","systemdBarrierFailures":0})");
}

}  // namespace
}  // namespace corvane::selfupdate
