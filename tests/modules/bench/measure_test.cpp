// Reading a harness run: the line splitter and the line reader as tables, the
// standard-error tail's bounds, the engine watch on a manual clock, and the
// measuring step against the stand-in harness: progress and the last result,
// lines that end or are dropped from the reading, and the process group
// killed when the run is cancelled or the engine exits, during the reading
// and after it while the harness runs on.
#include "modules/bench/measure.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.h"
#include "fixtures/fake_bench.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "framework/outbound.h"
#include "rt/task.h"

namespace corvane::bench {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// --- splitting ------------------------------------------------------------

struct SplitCase {
    const char* name;
    // The longest line let through, in bytes, without its line ending: with a cap of 4, `1234\r\n`
    // passes and `12345\n` does not.
    std::size_t max_line;
    // Each element goes in by one `feed` call, so the splits between them stand for reads that end
    // in the middle of a line.
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    // What `finish` returns for bytes after the last line feed. It is nullopt when there are none,
    // and also when they were over the cap.
    std::optional<std::string> rest;
};

// The delicate case is a carriage return at the cap. After `1234\r` the splitter cannot yet tell
// whether the line is too long: a line feed next makes it `1234`, any other byte makes it five
// bytes or more and drops it. The decision has to wait for the next chunk.
TEST(HarnessLineSplitter, SplitsAtLineFeedsAndDropsOverLongLinesToTheirLineFeed) {
    const SplitCase cases[] = {
        {"lines", 8, {"a\nbb\n"}, {"a", "bb"}, std::nullopt},
        {"empty lines", 8, {"\n\n"}, {"", ""}, std::nullopt},
        {"one carriage return goes with the line feed", 8, {"a\r\nb\r\r\n"}, {"a", "b\r"}, std::nullopt},
        {"a carriage return elsewhere stays", 8, {"a\rb\n"}, {"a\rb"}, std::nullopt},
        {"lines across chunks", 8, {"ab", "c\nd", "e\n", "f"}, {"abc", "de"}, "f"},
        {"a line of the cap", 4, {"1234\n"}, {"1234"}, std::nullopt},
        {"a line of the cap with its carriage return", 4, {"1234\r", "\n"}, {"1234"}, std::nullopt},
        {"one byte over the cap", 4, {"12345\nok\n"}, {"ok"}, std::nullopt},
        {"over the cap across chunks", 4, {"123", "45", "678", "9\nok\n"}, {"ok"}, std::nullopt},
        {"a byte after a held carriage return", 4, {"1234\r", "x\nok\n"}, {"ok"}, std::nullopt},
        {"a line feed ending the dropped line in a later chunk", 4, {"123456", "78", "\n", "ok\n"}, {"ok"},
         std::nullopt},
        {"an over-long rest at the end", 4, {"ok\n12345"}, {"ok"}, std::nullopt},
        {"no rest", 8, {"ok\n"}, {"ok"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new splitter for each case, since it carries an unfinished line, or the dropping of
        // one, from one chunk to the next.
        HarnessLineSplitter splitter(c.max_line);
        std::vector<std::string> lines;
        for (const auto& chunk : c.chunks)
            for (auto& line : splitter.feed(chunk)) lines.push_back(std::move(line));
        // Lines from all chunks are compared as one list, so it does not matter which `feed` call
        // delivered a line, only that the order is kept.
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(splitter.finish(), c.rest) << c.name;
        // Finished means empty: nothing is handed out twice.
        EXPECT_EQ(splitter.finish(), std::nullopt) << c.name;
    }
}

// --- reading lines -----------------------------------------------------------

TEST(HarnessLine, ReadsPhasesPointsAndResults) {
    using P = HarnessProgress;
    struct Case {
        const char* line;
        HarnessLine expected;
    };
    // A line has three outcomes: not understood, progress, or a result. A point needs a string
    // phase, but a concurrency that is not a non-negative integer only loses its value: -1, 1.5,
    // 8.0 and "8" all give progress without one. A phase event ignores concurrency altogether. The
    // value 18446744073709551615 is the largest 64-bit unsigned number, so reading it as signed
    // would fail.
    const Case cases[] = {
        // Not understood, never an error.
        {"vLLM benchmark banner", std::monostate{}},
        {"", std::monostate{}},
        {"[1,2]", std::monostate{}},
        {"\"phase\"", std::monostate{}},
        {"{}", std::monostate{}},
        {R"({"event":5,"phase":"x"})", std::monostate{}},
        {R"({"event":"other","phase":"x"})", std::monostate{}},
        {R"({"event":"phase"})", std::monostate{}},
        {R"({"event":"phase","phase":3})", std::monostate{}},
        {R"({"event":"point","concurrency":4})", std::monostate{}},
        {R"({"event":"phase","phase":"x"} trailing)", std::monostate{}},
        {R"({"event":"phase","phase":"x")", std::monostate{}},
        // Progress.
        {R"({"event":"phase","phase":"warmup"})", P{"warmup", std::nullopt}},
        {R"({"event":"phase","phase":"warmup","concurrency":4})", P{"warmup", std::nullopt}},
        {R"({"phase":"sweep","event":"point","concurrency":8})", P{"sweep", 8}},
        {R"({"event":"point","phase":"sweep","concurrency":0})", P{"sweep", 0}},
        {R"({"event":"point","phase":"sweep","concurrency":18446744073709551615})",
         P{"sweep", 18446744073709551615ull}},
        {R"({"event":"point","phase":"sweep"})", P{"sweep", std::nullopt}},
        {R"({"event":"point","phase":"sweep","concurrency":-1})", P{"sweep", std::nullopt}},
        {R"({"event":"point","phase":"sweep","concurrency":1.5})", P{"sweep", std::nullopt}},
        {R"({"event":"point","phase":"sweep","concurrency":8.0})", P{"sweep", std::nullopt}},
        {R"({"event":"point","phase":"sweep","concurrency":"8"})", P{"sweep", std::nullopt}},
        {R"({"event":"point","phase":"sweep","concurrency":null})", P{"sweep", std::nullopt}},
        // The result is the whole object.
        {R"({"event":"result","status":"ok","columns":{"ttft_ms":41.5}})",
         bj::parse(R"({"event":"result","status":"ok","columns":{"ttft_ms":41.5}})").as_object()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_harness_line(c.line), c.expected) << c.line;
}

// --- standard error ------------------------------------------------------------

// Every line of `lines` through a tail, as the collector is meant to keep it.
std::string reference_tail(const std::vector<std::string>& lines) {
    // Lines go in one at a time and already split, which gives the expected text for the collector
    // without any pipe or splitter involved.
    StderrTail tail;
    for (const auto& line : lines) tail.add_line(line);
    return tail.text();
}

// The first part covers joining and replacement on short input; the loop then checks the bounds
// after every added line, so a trim that goes wrong once is caught at that line and not hidden by
// later ones.
TEST(StderrTail, JoinsLinesAndKeepsABoundedTailOnACharacterBoundary) {
    EXPECT_EQ(reference_tail({"loading", "", "done"}), "loading\n\ndone\n");
    {
        // The tail is sent in a completion event: bytes that are not UTF-8 are replaced.
        StderrTail stray;
        // The single byte 0xff becomes one replacement character, the three bytes ef bf bd. The
        // next line ends in the first two bytes of a three-byte character, and that cut sequence
        // also becomes one replacement character, not two.
        stray.add_line("bad \xff byte");
        stray.add_line("cut \xe2\x82");
        EXPECT_EQ(stray.text(), "bad \xef\xbf\xbd byte\ncut \xef\xbf\xbd\n");
    }

    // Lines of two-byte characters: most cuts fall inside one.
    std::vector<std::string> lines;
    // Everything added so far, never trimmed. The tail must be a suffix of it at every step.
    std::string all;
    StderrTail tail;
    for (int i = 0; i < 400; ++i) {
        std::string line = std::to_string(i);
        for (int k = 0; k < 50 + i % 7; ++k) line += "\xc3\xa9";
        all += line + "\n";
        tail.add_line(line);
        const std::string& text = tail.text();
        // Two limits are at work: the text may grow up to `kStderrTrimAbove`, and a trim brings it
        // back to about `kStderrKeep`. Between trims its size may lie anywhere from the one to the
        // other.
        ASSERT_LE(text.size(), kStderrTrimAbove) << i;
        ASSERT_TRUE(text::is_valid_utf8(text)) << i;
        ASSERT_TRUE(all.ends_with(text)) << i;
        // Nothing beyond the one character the cut steps over is lost.
        ASSERT_GE(text.size(), std::min(all.size(), kStderrKeep - 1)) << i;
    }
}

// The stand-in for a harness's standard error: a pipe written by a thread
// of its own, so a large write never blocks the test.
struct StderrPipe {
    // Meant to be moved out to the reader. The reader has to drain the pipe, or the writer can
    // block on a full one and the join in the destructor would wait for it.
    fs::UniqueFd read_end;
    std::thread writer;
    explicit StderrPipe(std::string bytes) {
        int fds[2];
        // Close-on-exec keeps both ends out of harnesses started by this test program. A copy of
        // the write end held elsewhere would keep the reader from seeing the end of the stream.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        // The thread owns its copy of the bytes and the write end, so it needs nothing from this
        // object. Closing that end when the bytes are out is what gives the reader its end of
        // file.
        writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            std::string_view rest = bytes;
            while (!rest.empty()) {
                // Writes of at most 5000 bytes, whatever the lines are, and a pipe may take fewer
                // still. The loop advances by the count actually written.
                const ssize_t n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 5000));
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    // The destructor of a joinable `std::thread` ends the program, so the writer is joined here.
    // This runs before the members are destroyed.
    ~StderrPipe() { writer.join(); }
};

// Runs the same text through a pipe and through `reference_tail` and expects equal results, so the
// collector must split lines, drop carriage returns and keep a last line without a line feed just
// as the list of lines says.
TEST(StderrTail, TheCollectorReadsTheStreamToItsEndAsLines) {
    // One mebibyte without a line feed, more than a pipe holds by default on Linux, so it reaches
    // the collector over many reads while the writer waits for room.
    const std::string long_line(1u << 20, 'x');
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one\r\ntwo\n\nthree", {"one", "two", "", "three"}},
        {"", {}},
        // One endless line, then a short one: only the end of it can be kept.
        {long_line + "\r\nend\n", {long_line, "end"}},
        {"start\n" + long_line, {"start", long_line}},
    };
    for (const auto& c : cases) {
        StderrPipe pipe(c.bytes);
        const std::string text = test::run(stderr_tail_collector(std::move(pipe.read_end)));
        // The failure message shows the first 40 bytes only, to keep the mebibyte lines out of the
        // test's output.
        EXPECT_EQ(text, reference_tail(c.lines)) << c.bytes.substr(0, 40);
    }
}

// --- the engine watch ----------------------------------------------------------

using Inspection = std::expected<std::optional<EngineState>, std::string>;

// Answers the inspections in order, the last one for ever after.
struct ScriptedEngine {
    // Guards `answers` and `calls`: the watch inspects from the test runtime while the test polls
    // `seen` from its own thread.
    std::mutex lock;
    std::deque<Inspection> answers;
    std::size_t calls = 0;
    std::size_t seen() {
        std::lock_guard guard(lock);
        return calls;
    }
    // The returned function keeps a pointer to this object, so the script has to outlive the watch
    // that calls it.
    EngineInspector inspector() {
        return [this]() -> asio::awaitable<Inspection> {
            // Held to the end of the coroutine, which is fine because nothing in it suspends.
            std::lock_guard guard(lock);
            ++calls;
            // A copy, since the last answer stays in the queue for later calls. `answers` must
            // hold at least one entry before the first inspection.
            Inspection answer = answers.front();
            if (answers.size() > 1) answers.pop_front();
            co_return answer;
        };
    }
};

// Four answers, four intervals: an error, no state, running, then stopped. The first three must
// leave the queue empty and the watch going, the fourth gives one event and ends it. The two cases
// show that an exit code and the out-of-memory flag pass through independently, including an exit
// code that is not known.
TEST(EngineExitWatch, ReportsTheFirstStateNotRunningOnceAndCloses) {
    struct Case {
        EngineState stopped;
        EngineExitEvent event;
    };
    const Case cases[] = {
        {EngineState{.running = false, .exit_code = 137, .oom_killed = false}, {137, false}},
        {EngineState{.running = false, .exit_code = std::nullopt, .oom_killed = true}, {std::nullopt, true}},
    };
    for (const auto& c : cases) {
        rt::ManualClock clock;
        ScriptedEngine engine;
        // A failed inspection and one without a state are passed over.
        engine.answers = {std::unexpected(std::string("inspect failed")), std::nullopt,
                          EngineState{.running = true, .exit_code = std::nullopt, .oom_killed = false}, c.stopped};
        auto events = std::make_shared<rt::BoundedQueue<EngineExitEvent>>(4);
        auto watching = watch_engine_exit(engine.inspector(), events, clock);
        auto task = rt::spawn(test::test_runtime().executor(), std::move(watching));

        for (std::size_t pass = 1; pass <= 4; ++pass) {
            // Time moves only once the watch is asleep on the clock. Advancing earlier could miss
            // it and leave it waiting for an interval that has already been spent. Real time plays
            // no part in the interval itself.
            ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "the watch to sleep"));
            // No inspection before its interval is over.
            EXPECT_EQ(engine.seen(), pass - 1);
            EXPECT_EQ(events->size(), 0u);
            clock.advance(kEngineWatchInterval);
            ASSERT_TRUE(test::wait_until([&] { return engine.seen() == pass; }, "the next inspection"));
        }
        ASSERT_TRUE(test::wait_until([&] { return task.is_finished(); }, "the watch to end"));
        EXPECT_EQ(engine.seen(), 4u);
        // The event can still be taken although the watch has already ended and closed the queue,
        // so a reader that comes late does not lose it.
        EXPECT_EQ(events->try_pop(), c.event);
        EXPECT_TRUE(events->is_closed());
        EXPECT_EQ(events->try_pop(), std::nullopt);
    }
}

// The engine never stops in this script, so the closing can only come from the watch being
// aborted. A reader waiting on the queue thereby learns that no event will follow, and finds none
// that would pass for an engine exit.
TEST(EngineExitWatch, AWatchThatIsStoppedClosesItsQueue) {
    rt::ManualClock clock;
    ScriptedEngine engine;
    engine.answers = {EngineState{.running = true, .exit_code = std::nullopt, .oom_killed = false}};
    auto events = std::make_shared<rt::BoundedQueue<EngineExitEvent>>(4);
    auto watching = watch_engine_exit(engine.inspector(), events, clock);
    auto task = rt::spawn(test::test_runtime().executor(), std::move(watching));
    ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "the watch to sleep"));
    task.abort();
    ASSERT_TRUE(test::wait_until([&] { return events->is_closed(); }, "the queue to close"));
    EXPECT_EQ(events->try_pop(), std::nullopt);
}

// --- measuring a run --------------------------------------------------------------

std::filesystem::path measure_job(const test::TempDir& dir, const test::FakeBenchProfile& profile) {
    const auto job = dir.path() / "bench-job-7-1.json";
    test::write_text(job, bj::serialize(bj::object{{"baseUrl", "http://127.0.0.1:9"}, {"profile", profile.json()}}));
    return job;
}

// Returns a running harness with both pipes open. The directory must stay in place while the
// harness runs, as the job file lies in it.
HarnessProcess start_harness(const test::TempDir& dir, const test::FakeBenchProfile& profile) {
    auto harness = test::run(spawn_harness(test::fake_bench_program(), measure_job(dir, profile)));
    // Throws because a fatal assertion cannot be used in a function that returns a value; the test
    // framework reports the exception as a failure of the test.
    if (!harness) throw std::runtime_error(harness.error());
    return std::move(*harness);
}

// Reaps the harness and gives its exit status, or nullopt when it was killed by a signal, as after
// a cancellation.
std::optional<int> harness_exit(HarnessProcess& harness) {
    // A named local and not a temporary: the coroutine reaches `harness` through the lambda
    // object, which therefore has to live until `run` returns.
    auto waiting = [&harness]() -> asio::awaitable<std::optional<int>> {
        const auto executor = co_await asio::this_coro::executor;
        auto ended = wait_harness_exit(harness, executor);
        co_return co_await std::move(ended);
    };
    return test::run(waiting());
}

// True once the harness has exited, without reaping it.
bool harness_exit_pending(const HarnessProcess& harness) {
    siginfo_t info{};
    // Without `WNOHANG` the call blocks until the child has exited. `WNOWAIT` leaves the exit
    // status to be collected, so `harness_exit` still gets it afterwards.
    return ::waitid(P_PID, static_cast<id_t>(harness.child.pid()), &info, WEXITED | WNOWAIT) == 0;
}

// The id given to the measurement, to the wait after it and to `cancel_result`. The three have to
// agree for a cancellation to reach the run.
constexpr std::int64_t kResultId = 71;

struct MeasureInputs {
    // The defaults stand for a run that is not cancelled, with an engine watch that has nothing to
    // report.
    std::shared_ptr<BenchCancelState> cancel = std::make_shared<BenchCancelState>();
    // Room for one event, enough because a watch reports an engine's exit once. The queue starts
    // open; tests that want an engine nobody watches close it.
    std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> exits = std::make_shared<rt::BoundedQueue<EngineExitEvent>>(1);
    // Null unless a test sets it. The measurement has to work without anywhere to send progress.
    std::shared_ptr<BenchProgress> progress;
};

// measure_run as a task; a measurement that never ends fails the test
// instead of hanging it, its harness killed.
MeasureResult measure_bounded(HarnessProcess& harness, MeasureInputs& inputs,
                              const std::function<void()>& while_running = {}) {
    // The coroutine refers to a harness owned by the caller, so this function returns only after
    // the task has been joined.
    auto measuring = measure_run(harness, kResultId, inputs.cancel, inputs.exits, inputs.progress);
    auto task = rt::spawn(test::test_runtime().executor(), std::move(measuring));
    // Called on the test's thread once the measurement has been started, so what it cancels or
    // pushes arrives beside a measurement in progress.
    if (while_running) while_running();
    // Killing the group closes the write ends its processes hold, which gives the stuck reading an
    // end and lets the join below return.
    if (!test::wait_until([&] { return task.is_finished(); }, "the measurement to end")) kill_harness_group(harness);
    auto joined = test::run(task.join());
    if (!joined) throw std::runtime_error(joined.error().message);
    return std::move(*joined);
}

// The object expected for a harness line made with `result({"n": n})`, whose `event` key the
// fixture adds.
bj::object result_line(std::int64_t n) { return bj::object{{"event", "result"}, {"n", n}}; }

// Runs the whole path from the harness's output to the outbound queue. Of the lines played, four
// are progress; the banner and the traceback are passed over, and the point without a phase is as
// well.
TEST(MeasureRun, SendsEachProgressLineAtOnceAndKeepsTheLastResult) {
    test::TempDir dir;
    test::FakeBenchProfile profile;
    profile.line("vLLM benchmark banner")
        .phase("warmup")
        .point("sweep", 8)
        .point(bj::object{{"phase", "sweep"}, {"concurrency", -1}})
        .point(bj::object{{"concurrency", 4}})
        .raw("{\"event\":\"phase\",\"phase\":\"crlf\"}\r\n")
        .result(bj::object{{"n", 1}})
        .line("Traceback (most recent call last):")
        .result(bj::object{{"n", 2}})
        .exit_status(0);
    // Room for 64 messages against the four expected, so nothing is held back or lost while the
    // test reads the queue only after the measurement.
    auto [sender, receiver] = make_outbound_queue(64);
    MeasureInputs inputs;
    BenchProgressState initial;
    initial.benchmark_id = 5;
    initial.result_id = kResultId;
    // Differs from every phase the harness reports. It is not among the messages expected below,
    // which shows that only progress lines cause one.
    initial.phase = "launching";
    inputs.progress = std::make_shared<BenchProgress>("node-1", sender, initial);
    // An engine nobody watches: the measurement goes on without it.
    inputs.exits->close();
    auto harness = start_harness(dir, profile);

    const auto measured = measure_bounded(harness, inputs);

    EXPECT_EQ(measured.result, result_line(2));
    EXPECT_FALSE(measured.cancelled);
    EXPECT_EQ(measured.engine_exit, std::nullopt);
    // The measurement ends with the output and leaves the process unreaped, so its exit status is
    // still there to collect.
    EXPECT_EQ(harness_exit(harness), 0);

    std::vector<std::pair<std::string, bj::value>> sent;
    // Takes what is queued and stops. The sender is still alive here, so waiting for one more
    // message could wait for ever.
    while (receiver.size() > 0) {
        auto message = test::run(receiver.recv());
        ASSERT_TRUE(message);
        const auto& payload = message->payload.as_object();
        sent.emplace_back(std::string(payload.at("phase").as_string()), payload.at("concurrency"));
    }
    // The concurrency of -1 arrives as null while its phase is kept. `crlf` comes from a line
    // ended by a carriage return and a line feed, which parses like any other.
    const std::vector<std::pair<std::string, bj::value>> expected = {
        {"warmup", nullptr}, {"sweep", 8}, {"sweep", nullptr}, {"crlf", nullptr}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(inputs.progress->snapshot().phase, "crlf");
}

TEST(MeasureRun, OutputReadInThePassTheEngineWatchEndsIsKept) {
    // With nobody watching the engine, the closed queue wins some passes at
    // once; a read that finished in the same pass must not lose its bytes.
    test::TempDir dir;
    test::FakeBenchProfile profile;
    profile.result(bj::object{{"n", 1}}).exit_status(0);
    // Which of the two is noticed first depends on scheduling, so one run proves little. Each
    // round starts a new harness and a new closed queue.
    for (int round = 0; round < 25; ++round) {
        MeasureInputs inputs;
        inputs.exits->close();
        auto harness = start_harness(dir, profile);
        // The whole output is in the pipe before the measurement starts.
        ASSERT_EQ(harness_exit_pending(harness), true);
        const auto measured = measure_bounded(harness, inputs);
        ASSERT_EQ(measured.result, result_line(1)) << "round " << round;
        EXPECT_EQ(harness_exit(harness), 0);
    }
}

TEST(MeasureRun, ReadingEndsAtALineNotUtf8AndSkipsAnOverLongLine) {
    struct Case {
        const char* name;
        test::FakeBenchProfile profile;
        // The `n` of the result that must win. The results are numbered so that a wrong choice
        // shows which line was taken.
        std::int64_t kept;
    };
    std::vector<Case> cases;
    {
        test::FakeBenchProfile p;
        // The reading stops between the two results: the first is kept although the reading ended
        // early, and the second is never taken.
        p.result(bj::object{{"n", 1}}).non_utf8_line().result(bj::object{{"n", 2}});
        cases.push_back({"a line not UTF-8 ends the reading", p, 1});
    }
    {
        // The second result shares the over-long line and goes with it.
        test::FakeBenchProfile p;
        // One byte over the cap is enough. Result 3 has a line of its own, so it also shows that
        // the reading recovers after the drop, where a line that is not UTF-8 would have ended it.
        p.result(bj::object{{"n", 1}})
            .long_line(kMaxHarnessLineBytes + 1)
            .result(bj::object{{"n", 2}})
            .result(bj::object{{"n", 3}});
        cases.push_back({"an over-long line is dropped to its line feed", p, 3});
    }
    {
        test::FakeBenchProfile p;
        // Holds because the bytes left over at the end of the output are parsed as a line too.
        // Otherwise result 1 would remain the last.
        p.result(bj::object{{"n", 1}}).raw("{\"event\":\"result\",\"n\":4}");
        cases.push_back({"the last line needs no line feed", p, 4});
    }
    for (auto& c : cases) {
        test::TempDir dir;
        MeasureInputs inputs;
        auto harness = start_harness(dir, c.profile);
        const auto measured = measure_bounded(harness, inputs);
        EXPECT_EQ(measured.result, result_line(c.kept)) << c.name;
        (void)harness_exit(harness);
    }
}

// The run cancelled (alone or with its session) or the engine gone: the
// harness's whole group is killed, a grandchild holding the output included,
// and the measurement says why it ended.
TEST(MeasureRun, CancellationOrAnEngineExitKillsTheHarnessGroup) {
    enum class Stop { CancelRun, CancelSession, EngineExit };
    for (const Stop stop : {Stop::CancelRun, Stop::CancelSession, Stop::EngineExit}) {
        SCOPED_TRACE(static_cast<int>(stop));
        test::TempDir dir;
        const auto pid_file = dir.path() / "grandchild.pid";
        test::FakeBenchProfile profile;
        // The grandchild shares the harness's output here. Killing the harness alone would leave
        // the pipe open for as long as the grandchild lives, up to 600 seconds.
        profile.phase("sweep").grandchild(pid_file, 600s, true).hang();
        MeasureInputs inputs;
        auto harness = start_harness(dir, profile);
        std::optional<pid_t> grandchild;

        const auto measured = measure_bounded(harness, inputs, [&] {
            // Stopping the run before the grandchild exists would make the final check prove
            // nothing. A failed assertion here leaves only this callback, so the pid is checked
            // again after the measurement.
            ASSERT_TRUE(test::wait_until([&] { return (grandchild = test::read_pid_file(pid_file)).has_value(); },
                                         "the grandchild's pid"));
            switch (stop) {
                case Stop::CancelRun:
                    // Names this one run, while `cancel_session` takes no id and covers whatever
                    // the session is running.
                    inputs.cancel->cancel_result(kResultId);
                    break;
                case Stop::CancelSession: inputs.cancel->cancel_session(); break;
                case Stop::EngineExit:
                    ASSERT_TRUE(inputs.exits->try_push(EngineExitEvent{.exit_code = 137, .oom_killed = false}));
                    break;
            }
        });

        EXPECT_EQ(measured.cancelled, stop != Stop::EngineExit);
        if (stop == Stop::EngineExit)
            EXPECT_EQ(measured.engine_exit, (EngineExitEvent{.exit_code = 137, .oom_killed = false}));
        else
            EXPECT_EQ(measured.engine_exit, std::nullopt);
        // The harness was hanging and had no exit of its own to make, so nullopt confirms that the
        // signal ended it.
        EXPECT_EQ(harness_exit(harness), std::nullopt);
        ASSERT_TRUE(grandchild);
        EXPECT_TRUE(test::wait_until([&] { return test::process_gone(*grandchild); }, "the grandchild to end"));
    }
}

// A harness can end the reading and run on: a line not UTF-8, or its output
// closed. Until it exits, the run's cancellation and the engine's exit still
// end it, its group killed as during the reading; left alone, its own exit
// ends the wait.
TEST(MeasureRun, AfterTheReadingEndsCancellationOrAnEngineExitStillEndTheHarness) {
    // Each way of ending the reading is combined with each way of ending the harness, ten runs in
    // all. `measure_run` must return first with no reason to stop, and `wait_harness_end` then
    // takes over with the same cancel state and exit queue.
    enum class Ending { NotUtf8, OutputClosed };
    enum class Stop { CancelRun, CancelSession, EngineExit, CancelUnwatched, ExitsItself };
    for (const Ending ending : {Ending::NotUtf8, Ending::OutputClosed}) {
        for (const Stop stop :
             {Stop::CancelRun, Stop::CancelSession, Stop::EngineExit, Stop::CancelUnwatched, Stop::ExitsItself}) {
            SCOPED_TRACE(testing::Message() << "ending " << static_cast<int>(ending) << ", stop "
                                            << static_cast<int>(stop));
            test::TempDir dir;
            const auto pid_file = dir.path() / "grandchild.pid";
            test::FakeBenchProfile profile;
            // Unlike in the test above, the grandchild does not hold the output. A pipe ends only
            // when its last writer closes it, so otherwise `close_stdout` would not end the
            // reading.
            profile.phase("sweep").grandchild(pid_file, 600s);
            if (ending == Ending::NotUtf8)
                profile.non_utf8_line();
            else
                profile.close_stdout();
            // The 200 ms of silence keep the harness alive past the end of its output, so the wait
            // has a running process to follow before the status 3 arrives.
            if (stop == Stop::ExitsItself)
                profile.silence(200ms).exit_status(3);
            else
                profile.hang();
            MeasureInputs inputs;
            // A closed queue must not be taken for an engine exit, nor end the wait: the
            // cancellation still has to get through.
            if (stop == Stop::CancelUnwatched) inputs.exits->close();
            auto harness = start_harness(dir, profile);

            // Not const, because `wait_harness_end` records in the same object why the harness was
            // stopped.
            MeasureResult measured = measure_bounded(harness, inputs);
            ASSERT_FALSE(measured.cancelled);
            ASSERT_EQ(measured.engine_exit, std::nullopt);
            // Read once without polling: the profile starts the grandchild before the step that
            // ends the reading, so its pid is already written when the measurement returns.
            const auto grandchild = test::read_pid_file(pid_file);
            ASSERT_TRUE(grandchild.has_value());

            // The wait works on `harness` and `measured` by reference and both are checked after
            // the join, when the task no longer touches them.
            auto waiting = wait_harness_end(harness, kResultId, inputs.cancel, inputs.exits, measured);
            auto task = rt::spawn(test::test_runtime().executor(), std::move(waiting));
            // Left out for the harness that exits by itself, which could be gone by the time of
            // the check on a slow machine.
            if (stop != Stop::ExitsItself) {
                // The harness runs on, so the wait does too.
                std::this_thread::sleep_for(50ms);
                EXPECT_FALSE(task.is_finished());
            }
            switch (stop) {
                case Stop::CancelRun:
                case Stop::CancelUnwatched: inputs.cancel->cancel_result(kResultId); break;
                case Stop::CancelSession: inputs.cancel->cancel_session(); break;
                case Stop::EngineExit:
                    ASSERT_TRUE(inputs.exits->try_push(EngineExitEvent{.exit_code = 137, .oom_killed = false}));
                    break;
                case Stop::ExitsItself: break;
            }
            // The way out for a wait that does not end: with the group killed, the task can finish
            // and be joined.
            if (!test::wait_until([&] { return task.is_finished(); }, "the harness's end")) kill_harness_group(harness);
            auto joined = test::run(task.join());
            ASSERT_TRUE(joined.has_value());

            // Only a harness left alone has an exit status to give, here 3. In the other cases it
            // was killed, which gives nullopt.
            EXPECT_EQ(*joined, stop == Stop::ExitsItself ? std::optional<int>(3) : std::nullopt);
            const bool cancelled = stop == Stop::CancelRun || stop == Stop::CancelSession || stop == Stop::CancelUnwatched;
            EXPECT_EQ(measured.cancelled, cancelled);
            if (stop == Stop::EngineExit)
                EXPECT_EQ(measured.engine_exit, (EngineExitEvent{.exit_code = 137, .oom_killed = false}));
            else
                EXPECT_EQ(measured.engine_exit, std::nullopt);
            // Holds for a harness that exits by itself too: nobody cancelled that run, yet the
            // grandchild it left in its group must not outlive it.
            EXPECT_TRUE(test::wait_until([&] { return test::process_gone(*grandchild); }, "the grandchild to end"));
        }
    }
}

}  // namespace
}  // namespace corvane::bench
