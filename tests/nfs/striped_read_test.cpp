// Striped reads without a real server: the ramp's verdicts on synthetic
// windows, the writer fed results by hand, and readers against the fake
// server on an injected clock (a failing growth reader, a stalled stripe).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/fake_nfs.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/origin/nfs/nfs3_codec.h"
#include "modules/cache/origin/nfs/striped_read.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::cache::origin {
namespace {

namespace fsys = std::filesystem;
namespace onfs = corvane::cache::origin::nfs;
namespace wire = corvane::cache::origin::nfs;
using namespace std::chrono_literals;
using onfs::RampAction;
using test::FakeCall;
using test::FakeNfs;
using test::FakeReply;

constexpr std::uint64_t kMiB = 1048576;

// --- the ramp -----------------------------------------------------------

onfs::RampWindow window(double mb_per_second, std::uint64_t stripes_left,
                        std::optional<std::uint64_t> limit = std::nullopt) {
    onfs::RampWindow w;
    w.elapsed_secs = 1.0;
    w.bytes = static_cast<std::uint64_t>(mb_per_second * 1e6);
    w.stripes_left = stripes_left;
    w.limiter_limit = limit;
    return w;
}

onfs::RampState state(std::size_t readers, double best_mb, bool judging = false, bool frozen = false) {
    return onfs::RampState{readers, best_mb * 1e6, judging, frozen};
}

TEST(StripeRamp, VerdictsOnSingleWindows) {
    struct Case {
        const char* name;
        onfs::RampState before;
        onfs::RampWindow window;
        RampAction action;
        std::size_t readers_after;
        bool capped;
        bool can_grow;
        bool frozen_after;
    };
    const Case cases[] = {
        {"first window of a large file grows", state(1, 0), window(80, 100), RampAction::Grow, 2, false, true, false},
        // A 20 MiB file never has more than 32 stripes left to write.
        {"20 MiB file", state(1, 0), window(80, 20), RampAction::Keep, 1, false, false, false},
        {"exactly 32 stripes left", state(1, 0), window(80, 32), RampAction::Keep, 1, false, false, false},
        {"33 stripes left", state(1, 0), window(80, 33), RampAction::Grow, 2, false, true, false},
        {"95 MB/s under a 100 MB/s limit is capped", state(1, 0), window(95, 100, 100'000'000), RampAction::Keep, 1,
         true, true, false},
        {"exactly 90 MB/s under 100 MB/s is capped", state(1, 0), window(90, 100, 100'000'000), RampAction::Keep, 1,
         true, true, false},
        {"85 MB/s under 100 MB/s grows", state(1, 0), window(85, 100, 100'000'000), RampAction::Grow, 2, false, true,
         false},
        {"a limiter without a limit caps nothing", state(1, 0), window(95, 100, 0), RampAction::Grow, 2, false, true,
         false},
        {"six readers are the most", state(6, 100), window(200, 100), RampAction::Keep, 6, false, false, false},
        {"a frozen ramp never grows", state(3, 100, false, true), window(300, 100), RampAction::Keep, 3, false, true,
         true},
        // Exactly 1.12 times the best rate is no gain.
        {"newcomer at exactly 1.12x is retired", state(2, 100, true), window(112, 100), RampAction::Retire, 1, false,
         true, true},
        {"newcomer below the best is retired", state(3, 100, true), window(90, 100), RampAction::Retire, 2, false, true,
         true},
        {"newcomer above 1.12x stays", state(2, 100, true), window(113, 100), RampAction::Keep, 2, false, true, false},
        // Judging decides even when the window is capped or stripes run out.
        {"judging with few stripes left", state(2, 100, true), window(150, 3), RampAction::Keep, 2, false, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const onfs::RampDecision d = onfs::ramp_evaluate(c.before, c.window);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.next.readers, c.readers_after);
        EXPECT_EQ(d.capped_by_limiter, c.capped);
        EXPECT_EQ(d.can_grow, c.can_grow);
        EXPECT_EQ(d.next.frozen, c.frozen_after);
        EXPECT_EQ(d.next.judging, c.action == RampAction::Grow);
    }
    // A kept newcomer's window is the new best; a retired one's is not.
    EXPECT_DOUBLE_EQ(onfs::ramp_evaluate(state(2, 100, true), window(113, 100)).next.best_rate, 113e6);
    EXPECT_DOUBLE_EQ(onfs::ramp_evaluate(state(2, 100, true), window(112, 100)).next.best_rate, 100e6);
    EXPECT_DOUBLE_EQ(onfs::ramp_evaluate(state(2, 100), window(60, 100)).next.best_rate, 100e6);
}

TEST(StripeRamp, GrowsAtMostOncePerWindowAndNeverPastSixThenFreezesForGood) {
    // Every window 30 % faster than the last: the ramp climbs as fast as it may.
    onfs::RampState s;
    double rate = 100;
    std::vector<RampAction> actions;
    for (int i = 0; i < 20; ++i, rate *= 1.3) {
        const auto d = onfs::ramp_evaluate(s, window(rate, 1000));
        actions.push_back(d.action);
        EXPECT_LE(d.next.readers, onfs::kMaxStripeReaders);
        if (i > 0 && actions[i - 1] == RampAction::Grow) {
            EXPECT_NE(d.action, RampAction::Grow) << "window " << i;
        }
        s = d.next;
    }
    EXPECT_EQ(s.readers, 6u);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), RampAction::Grow), 5);

    // A newcomer that buys nothing freezes the ramp; faster windows later
    // never grow it again.
    onfs::RampState t;
    t = onfs::ramp_evaluate(t, window(100, 1000)).next;  // grow to 2
    ASSERT_TRUE(t.judging);
    const auto retired = onfs::ramp_evaluate(t, window(105, 1000));
    EXPECT_EQ(retired.action, RampAction::Retire);
    t = retired.next;
    for (double r : {200.0, 400.0, 800.0}) {
        const auto d = onfs::ramp_evaluate(t, window(r, 1000));
        EXPECT_EQ(d.action, RampAction::Keep);
        t = d.next;
    }
    EXPECT_EQ(t.readers, 1u);
}

TEST(StripeRamp, WindowsAreDueAfterFourTenthsWhileStripesRemain) {
    EXPECT_FALSE(onfs::ramp_window_due(399ms, 10));
    EXPECT_TRUE(onfs::ramp_window_due(400ms, 10));
    EXPECT_FALSE(onfs::ramp_window_due(5s, 0));
    EXPECT_EQ(onfs::rate_mbps(123'456'789.0), 123.46);
}

TEST(StripePlan, CutsTheRangeIntoMebibyteStripes) {
    const onfs::StripePlan plan{0, 5 * kMiB / 2};
    EXPECT_EQ(plan.count(), 3u);
    EXPECT_EQ(plan.offset(2), 2 * kMiB);
    EXPECT_EQ(plan.length(0), kMiB);
    EXPECT_EQ(plan.length(2), kMiB / 2);
    EXPECT_EQ((onfs::StripePlan{7, 7}).count(), 0u);
    const onfs::StripePlan resumed{kMiB + 5, 3 * kMiB};
    EXPECT_EQ(resumed.count(), 2u);
    EXPECT_EQ(resumed.offset(1), 2 * kMiB + 5);
    EXPECT_EQ(resumed.length(1), kMiB - 5);
}

// --- the writer fed by hand ---------------------------------------------

std::string stripe_bytes(std::uint64_t index, std::uint64_t size) { return std::string(size, char('a' + index)); }

struct WriterRun {
    std::expected<void, std::string> result;
    std::vector<std::uint64_t> progress;
    std::size_t spawned = 0;
};

// Pushes `order` (stripe indices, or -1 for a closed queue) and runs the
// writer over a plan of `size` bytes into `path`.
WriterRun run_writer(const fsys::path& path, std::uint64_t size, const std::vector<int>& order,
                     std::shared_ptr<onfs::StripeShared>* out_shared = nullptr) {
    rt::ManualClock clock;
    auto shared = std::make_shared<onfs::StripeShared>(onfs::StripePlan{0, size});
    shared->live_readers = 1;
    for (int index : order) {
        if (index < 0) {
            shared->results.close();
            continue;
        }
        auto permit =
            test::run([](std::shared_ptr<onfs::StripeShared> s) -> boost::asio::awaitable<rt::Semaphore::Permit> {
                auto p = co_await s->permits.acquire();
                co_return std::move(*p);
            }(shared));
        const auto length = shared->plan.length(index);
        EXPECT_TRUE(shared->results.try_push(
            onfs::StripeResult{std::uint64_t(index), stripe_bytes(index, length), std::move(permit)}));
    }
    auto file = onfs::PartialFile::open_blocking(path, 0);
    if (!file) throw std::runtime_error(file.error());
    WriterRun run;
    std::mutex mutex;
    onfs::StripeWriterEnv env;
    env.shared = shared;
    env.file = std::make_shared<onfs::PartialFile>(std::move(*file));
    env.label = "f";
    env.progress = [&](std::uint64_t n) {
        std::lock_guard lock(mutex);
        run.progress.push_back(n);
    };
    env.spawn_reader = [&](std::size_t) { ++run.spawned; };
    env.clock = &clock;
    run.result = test::run(onfs::write_stripes(std::move(env)));
    if (out_shared) *out_shared = shared;
    return run;
}

TEST(StripeWriter, StripesArrivingOutOfOrderAreWrittenInOrder) {
    test::TempDir dir;
    const fsys::path path = dir.path() / "partial";
    std::shared_ptr<onfs::StripeShared> shared;
    const auto run = run_writer(path, 5 * kMiB / 2, {2, 0, 1}, &shared);
    ASSERT_TRUE(run.result) << run.result.error();
    // The half stripe comes last: stripe 2 waited for 0 and 1.
    EXPECT_EQ(run.progress, (std::vector<std::uint64_t>{kMiB, kMiB, kMiB / 2}));
    EXPECT_EQ(test::read_text(path), stripe_bytes(0, kMiB) + stripe_bytes(1, kMiB) + stripe_bytes(2, kMiB / 2));
    EXPECT_EQ(shared->permits.available(), onfs::kStripePermits);
    EXPECT_EQ(run.spawned, 0u);
}

TEST(StripeWriter, QueueEndingEarlyFailsAndKeepsTheWrittenPrefix) {
    test::TempDir dir;
    const fsys::path path = dir.path() / "partial";
    // Stripe 2 was read but 1 never came: only stripe 0 reaches the file.
    const auto run = run_writer(path, 3 * kMiB, {0, 2, -1});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "nfs origin: striped readers stopped early");
    EXPECT_EQ(test::read_text(path), stripe_bytes(0, kMiB));
}

TEST(StripeWriter, FailedWriteEndsTheReadWithItsCause) {
    // /dev/full takes the open and refuses every write with ENOSPC.
    std::shared_ptr<onfs::StripeShared> shared;
    const auto run = run_writer("/dev/full", 2 * kMiB, {1, 0}, &shared);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "write partial file: No space left on device (os error 28)");
    EXPECT_TRUE(run.progress.empty());
    // The failed stripe's and the waiting stripe's permits both came back.
    EXPECT_EQ(shared->permits.available(), onfs::kStripePermits);
}

// Stripes ready together reach the file in one pool job; a write failing
// part way through such a run still counts the stripes before it, and only
// those, so the progress matches the whole stripes in the file.
TEST(StripeWriter, RunFailingPartWayReportsOnlyTheStripesBeforeTheFailure) {
    test::TempDir dir;
    const fsys::path path = dir.path() / "partial";
    // Writes past 1.5 MiB fail with EFBIG instead of raising the signal.
    struct FileSizeCap {
        rlimit before{};
        void (*handler)(int) = nullptr;
        FileSizeCap() {
            ::getrlimit(RLIMIT_FSIZE, &before);
            handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit capped = before;
            capped.rlim_cur = 3 * kMiB / 2;
            ::setrlimit(RLIMIT_FSIZE, &capped);
        }
        ~FileSizeCap() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, handler);
        }
    };
    std::shared_ptr<onfs::StripeShared> shared;
    WriterRun run;
    {
        FileSizeCap cap;
        // 2 and 1 wait for 0: all three go out as one run.
        run = run_writer(path, 3 * kMiB, {2, 1, 0}, &shared);
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "write partial file: File too large (os error 27)");
    EXPECT_EQ(run.progress, (std::vector<std::uint64_t>{kMiB}));
    EXPECT_EQ(test::read_text(path).substr(0, kMiB), stripe_bytes(0, kMiB));
    EXPECT_EQ(shared->permits.available(), onfs::kStripePermits);
}

// Read buffers take exactly the length asked, whatever capacity the string
// had or is given: libstdc++ 12 hands resize_and_overwrite's callback the
// new capacity, which a callback returning its argument took as the length.
TEST(StripeBuffers, UninitializedResizeGivesExactlyTheLengthAsked) {
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{7}, std::size_t{22}, std::size_t{40}, std::size_t{kMiB}}) {
        for (const std::size_t held : {std::size_t{0}, std::size_t{3}, std::size_t{2 * kMiB}}) {
            SCOPED_TRACE(::testing::Message() << "length " << length << " after " << held);
            std::string bytes(held, 'x');
            onfs::uninitialized_resize(bytes, length);
            EXPECT_EQ(bytes.size(), length);
        }
    }
}

TEST(StripePartialFile, RefusedResumeLeavesThePathAsItWas) {
    test::TempDir dir;
    const fsys::path held = dir.path() / "held";
    test::write_text(held, std::string(10, 'p'));
    for (std::uint64_t start : {5ull, 100ull}) {
        SCOPED_TRACE(start);
        auto opened = onfs::PartialFile::open_blocking(held, start);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "open partial file: holds 10 bytes, resume expected " + std::to_string(start));
        EXPECT_EQ(test::read_text(held), std::string(10, 'p'));
    }
    // No file to resume: refused, and no empty file is made in its place.
    const fsys::path absent = dir.path() / "absent";
    auto missing = onfs::PartialFile::open_blocking(absent, 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open partial file: holds 0 bytes, resume expected 100");
    EXPECT_FALSE(fsys::exists(absent));
    // From 0 the file is made, or emptied.
    ASSERT_TRUE(onfs::PartialFile::open_blocking(absent, 0));
    EXPECT_EQ(test::read_text(absent), "");
    ASSERT_TRUE(onfs::PartialFile::open_blocking(held, 0));
    EXPECT_EQ(test::read_text(held), "");
    // A resume at the file's length opens it.
    test::write_text(held, "abc");
    EXPECT_TRUE(onfs::PartialFile::open_blocking(held, 3));
}

// --- readers against the fake server -----------------------------------

// Each call to now() moves time on by 50 ms, so ramp windows fall due after a
// few stripes whatever the machine's speed; sleeps never end by themselves,
// only by cancellation, so no bound fires.
class SteppingClock final : public rt::Clock {
public:
    time_point now() const override { return time_point{} + std::chrono::milliseconds(50) * ++calls_; }
    std::int64_t unix_millis() const override { return 1'700'000'000'000; }
    boost::asio::awaitable<void> sleep_until(time_point) override {
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                          std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(boost::asio::use_awaitable);
    }

private:
    mutable std::atomic<std::int64_t> calls_{0};
};

manifest::NfsOrigin settings_for(const FakeNfs& server) {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    s.mount_port = server.mount_port();
    s.nfs_port = server.nfs_port();
    return s;
}

onfs::ConnectOptions options_for(const FakeNfs& server, rt::Clock& clock) {
    onfs::ConnectOptions o;
    o.clock = &clock;
    o.portmapper_port = server.portmap_port();
    return o;
}

char byte_at(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// READ answers the asked bytes of an endless file whose byte at offset n is
// n % 251.
FakeReply read_reply(const FakeCall& call) {
    auto args = wire::decode_nfs_args(wire::NfsProc::Read, call.args);
    if (!args) return FakeReply::status(wire::NfsProc::Read, wire::Nfsstat3::Inval);
    wire::ReadOk ok;
    ok.count = args->count;
    ok.data.resize(args->count);
    for (std::uint32_t i = 0; i < args->count; ++i) ok.data[i] = static_cast<std::uint8_t>(byte_at(args->offset + i));
    return FakeReply::results(wire::encode_read_res(ok));
}

std::size_t calls_of(const FakeNfs& server, std::uint32_t prog, std::uint32_t proc) {
    std::size_t n = 0;
    for (const auto& c : server.calls())
        if (c.prog == prog && c.proc == proc) ++n;
    return n;
}

TEST(StripedReadFake, GrowthReaderWhoseConnectFailsEndsTheRead) {
    SteppingClock clock;
    FakeNfs server(clock);
    // The first mount (reader 0) succeeds; every later one is refused.
    std::atomic<int> mounts{0};
    server.on(wire::kMountProgram, wire::kMountProcMnt, [&](const FakeCall&) {
        if (mounts.fetch_add(1) == 0)
            return FakeReply::results(
                wire::encode_mnt_res(wire::Mountstat3::Ok, wire::MountOk{FakeNfs::root_handle(), {1}}));
        return FakeReply::results(wire::encode_mnt_res(wire::Mountstat3::Acces));
    });
    // Reader 0 stays healthy but, after 40 stripes, slow enough that the
    // newcomer's failure arrives before the file is done.
    std::atomic<int> reads{0};
    server.on_nfs(wire::NfsProc::Read, [&](const FakeCall& call) {
        if (reads.fetch_add(1) >= 40) return FakeReply::silence();
        return read_reply(call);
    });
    test::TempDir dir;
    test::LogCapture logs;
    auto result = test::run(onfs::nfs_striped_read_file(settings_for(server), wire::FileHandle{{1, 2}}, 0, 64 * kMiB,
                                                        dir.path() / "partial", "big.bin", nullptr, {},
                                                        options_for(server, clock)));
    const std::string log = logs.take();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "nfs origin: mount nfs://127.0.0.1/export failed: MNT3ERR_ACCES");
    EXPECT_NE(log.find("nfs origin stripe: growing the fan-out"), std::string::npos) << log;
    EXPECT_EQ(mounts.load(), 3);  // reader 0, then the newcomer's two attempts
    // What was written is a correct prefix of the file.
    const std::string written = test::read_text(dir.path() / "partial");
    EXPECT_EQ(written.size() % kMiB, 0u);
    for (std::size_t i = 0; i < written.size(); i += 4099) ASSERT_EQ(written[i], byte_at(i)) << i;
}

TEST(StripedReadFake, StripeSlowerThanTheStallLimitFailsAtSixtySeconds) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    // Without FSINFO the read size is 256 KiB: four READs per stripe, each
    // answered after 19 s, so the one stripe would take 76 s.
    server.on_nfs(wire::NfsProc::Fsinfo,
                  [](const FakeCall&) { return FakeReply::status(wire::NfsProc::Fsinfo, wire::Nfsstat3::Io); });
    server.on_nfs(wire::NfsProc::Read, [](const FakeCall& call) { return read_reply(call).after(19s); });
    test::TempDir dir;
    auto runtime = test::make_runtime(2);
    auto read =
        rt::spawn(runtime->executor(), onfs::nfs_striped_read_file(settings_for(server), wire::FileHandle{{1, 2}}, 0,
                                                                   kMiB, dir.path() / "partial", "slow.bin", nullptr,
                                                                   {}, options_for(server, clock)));
    const auto reads = [&] { return calls_of(server, wire::kNfsProgram, std::uint32_t(wire::NfsProc::Read)); };
    // The writer's stall timer, the server's delay and the client's call bound.
    for (std::size_t n = 1; n <= 3; ++n) {
        for (int i = 0; i < 10000 && !(reads() == n && clock.sleepers() == 3); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(reads(), n);
        ASSERT_EQ(clock.sleepers(), 3u);
        clock.advance(19s);
    }
    for (int i = 0; i < 10000 && !(reads() == 4 && clock.sleepers() == 3); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(reads(), 4u);
    // 57 s have passed; 59 s is not yet a stall.
    // Sleepers woken by an advance park again once they see their deadline
    // is still ahead; all three back means nothing ended at 59 s.
    clock.advance(2s);
    for (int i = 0; i < 10000 && clock.sleepers() != 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock.sleepers(), 3u);
    EXPECT_FALSE(read.is_finished());
    clock.advance(1s);
    auto result = runtime->block_on(read.join());
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "nfs origin: striped readers stalled");
    EXPECT_EQ(test::read_text(dir.path() / "partial"), "");
}

}  // namespace
}  // namespace corvane::cache::origin
