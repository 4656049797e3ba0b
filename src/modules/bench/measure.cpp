#include "modules/bench/measure.h"

#include <array>
#include <chrono>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/utf8.h"
#include "child_run.h"
#include "rt/select.h"

namespace corvane::bench {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Reads one chunk; 0 at the end of the stream or on a read error. A
// cancelled read is rethrown, so it never passes for the end of the stream.
asio::awaitable<std::size_t> measure_read_chunk(asio::posix::stream_descriptor& stream, std::span<char> buffer) {
    try {
        auto reading = stream.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::use_awaitable);
        const std::size_t n = co_await std::move(reading);
        co_return n;
    } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
        co_return 0;
    }
}

}  // namespace

boost::asio::awaitable<std::string> stderr_tail_collector(fs::UniqueFd stderr_pipe) {
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, stderr_pipe.release());
    StderrTail tail;
    std::string partial;
    std::array<char, kHarnessReadBuffer> buffer{};
    for (;;) {
        auto reading = measure_read_chunk(stream, buffer);
        const std::size_t n = co_await std::move(reading);
        if (n == 0) break;
        std::string_view chunk(buffer.data(), n);
        for (auto lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
            partial.append(chunk.substr(0, lf));
            chunk.remove_prefix(lf + 1);
            if (!partial.empty() && partial.back() == '\r') partial.pop_back();
            tail.add_line(partial);
            partial.clear();
        }
        partial.append(chunk);
        // Only the last bytes of a line can survive the trim, so an endless
        // line costs no more than that.
        if (partial.size() > kStderrTrimAbove) partial.erase(0, partial.size() - kStderrTrimAbove);
    }
    if (!partial.empty()) tail.add_line(partial);
    co_return tail.text();
}

// --- engine watch ----------------------------------------------------------------

boost::asio::awaitable<void> watch_engine_exit(EngineInspector inspect,
                                               std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> events,
                                               rt::Clock& clock) {
    if (!events) co_return;
    struct CloseAtEnd {
        rt::BoundedQueue<EngineExitEvent>& queue;
        ~CloseAtEnd() { queue.close(); }
    } close_at_end{*events};
    for (;;) {
        auto sleeping = clock.sleep_for(kEngineWatchInterval);
        co_await std::move(sleeping);
        auto inspecting = inspect();
        auto state = co_await std::move(inspecting);
        if (!state || !state->has_value() || (*state)->running) continue;
        (void)events->try_push(EngineExitEvent{.exit_code = (*state)->exit_code, .oom_killed = (*state)->oom_killed});
        co_return;
    }
}

boost::asio::awaitable<void> engine_exit_watcher(EngineControl control, std::string engine_id,
                                                 std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> events,
                                                 rt::Clock& clock) {
    EngineInspector inspect = [control = std::move(control), id = std::move(engine_id)] { return control.inspect(id); };
    auto watching = watch_engine_exit(std::move(inspect), std::move(events), clock);
    co_await std::move(watching);
}

// --- measuring ---------------------------------------------------------------------

namespace {

enum class MeasureWake : std::uint8_t { Chunk, Cancelled, EngineExit, WatchEnded, HarnessExited };

struct MeasurePass {
    MeasureWake wake = MeasureWake::Chunk;
    std::size_t bytes = 0;
    std::optional<EngineExitEvent> engine_exit;
};

// What a read took out of the pipe. A read is not cancellation-safe: it can
// finish in the same pass that another source wins, and the race then drops
// its result. The bytes are recorded here as well, so they are never lost.
struct MeasureChunk {
    bool done = false;
    std::size_t bytes = 0;
};

asio::awaitable<MeasurePass> measure_next_chunk(asio::posix::stream_descriptor& stream, std::span<char> buffer,
                                                MeasureChunk& taken) {
    auto reading = measure_read_chunk(stream, buffer);
    const std::size_t n = co_await std::move(reading);
    taken = MeasureChunk{.done = true, .bytes = n};
    co_return MeasurePass{.wake = MeasureWake::Chunk, .bytes = n, .engine_exit = std::nullopt};
}

asio::awaitable<MeasurePass> measure_cancelled(std::shared_ptr<BenchCancelState> cancel, std::int64_t result_id) {
    // Looked at under the notification's lock, so a cancellation between the
    // look and the wait is not missed.
    auto waiting = cancel->wake.wait_until([cancel, result_id] { return cancel->run_is_cancelled(result_id); });
    co_await std::move(waiting);
    co_return MeasurePass{.wake = MeasureWake::Cancelled, .bytes = 0, .engine_exit = std::nullopt};
}

asio::awaitable<MeasurePass> measure_engine_exit(std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> events) {
    auto popping = events->pop();
    auto event = co_await std::move(popping);
    if (!event) co_return MeasurePass{.wake = MeasureWake::WatchEnded, .bytes = 0, .engine_exit = std::nullopt};
    co_return MeasurePass{.wake = MeasureWake::EngineExit, .bytes = 0, .engine_exit = std::move(event)};
}

constexpr auto kHarnessExitPoll = std::chrono::milliseconds(20);

// Completes once the harness has ended, without reaping it, so that it can
// lose a race and be waited for again. Without a pidfd the end is polled.
asio::awaitable<MeasurePass> measure_harness_exited(const HarnessProcess& harness,
                                                    std::optional<ChildExitWatch>& watch) {
    const auto executor = co_await asio::this_coro::executor;
    if (watch) {
        auto ended = watch->ended(executor);
        co_await std::move(ended);
    } else {
        asio::steady_timer timer(executor);
        while (!harness.child.try_exit()) {
            timer.expires_after(kHarnessExitPoll);
            auto sleeping = timer.async_wait(asio::use_awaitable);
            co_await std::move(sleeping);
        }
    }
    co_return MeasurePass{.wake = MeasureWake::HarnessExited, .bytes = 0, .engine_exit = std::nullopt};
}

template <class... Ts>
MeasurePass measure_winner(std::variant<Ts...>&& won) {
    return std::visit([](auto& pass) { return std::move(pass); }, won);
}

// A cancellation or an engine exit ends the run: recorded, and the
// harness's whole group killed. Other wakes change nothing.
void stop_harness(const MeasurePass& pass, HarnessProcess& harness, MeasureResult& measured) {
    if (pass.wake == MeasureWake::Cancelled)
        measured.cancelled = true;
    else if (pass.wake == MeasureWake::EngineExit)
        measured.engine_exit = pass.engine_exit;
    else
        return;
    kill_harness_group(harness);
}

// Races `first` against the run's cancellation and, while the engine is
// watched (a queue is given), the engine's exit.
asio::awaitable<MeasurePass> race_with_stops(asio::awaitable<MeasurePass> first,
                                             std::shared_ptr<BenchCancelState> cancel, std::int64_t result_id,
                                             std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> engine_exits) {
    auto cancelled = measure_cancelled(std::move(cancel), result_id);
    if (engine_exits) {
        auto exited = measure_engine_exit(std::move(engine_exits));
        auto raced = rt::race(std::move(first), std::move(cancelled), std::move(exited));
        auto won = co_await std::move(raced);
        co_return measure_winner(std::move(won));
    }
    auto raced = rt::race(std::move(first), std::move(cancelled));
    auto won = co_await std::move(raced);
    co_return measure_winner(std::move(won));
}

}  // namespace

boost::asio::awaitable<MeasureResult> measure_run(HarnessProcess& harness, std::int64_t result_id,
                                                  std::shared_ptr<BenchCancelState> cancel,
                                                  std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> engine_exits,
                                                  std::shared_ptr<BenchProgress> progress) {
    MeasureResult out;
    if (!cancel) cancel = std::make_shared<BenchCancelState>();
    // Read once: a harness whose output was already taken has nothing left.
    if (!harness.stdout_pipe.valid()) co_return out;
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, harness.stdout_pipe.release());
    HarnessLineSplitter splitter;
    std::array<char, kHarnessReadBuffer> buffer{};
    bool watching = engine_exits != nullptr;

    // False once a line ends the reading (one that is not UTF-8).
    const auto take_line = [&](const std::string& line) {
        if (!text::is_valid_utf8(line)) return false;
        auto parsed = parse_harness_line(line);
        if (auto* step = std::get_if<HarnessProgress>(&parsed)) {
            if (progress) progress->set_bench_progress(std::move(step->phase), step->concurrency);
        } else if (auto* result = std::get_if<bj::object>(&parsed)) {
            out.result = std::move(*result);
        }
        return true;
    };

    for (;;) {
        MeasureChunk taken;
        auto racing = race_with_stops(measure_next_chunk(stream, buffer, taken), cancel, result_id,
                                      watching ? engine_exits : nullptr);
        MeasurePass pass = co_await std::move(racing);

        // The harness's bytes first, whoever won: they were read either way.
        bool reading_ended = false;
        if (taken.done) {
            if (taken.bytes == 0) {
                if (auto rest = splitter.finish()) (void)take_line(*rest);
                reading_ended = true;
            } else {
                for (const auto& line : splitter.feed(std::string_view(buffer.data(), taken.bytes))) {
                    if (!take_line(line)) {
                        reading_ended = true;
                        break;
                    }
                }
            }
        }

        switch (pass.wake) {
            case MeasureWake::WatchEnded:
                watching = false;
                break;
            case MeasureWake::Cancelled:
            case MeasureWake::EngineExit:
                stop_harness(pass, harness, out);
                co_return out;
            case MeasureWake::Chunk:
            case MeasureWake::HarnessExited:
                break;
        }
        if (reading_ended) co_return out;
    }
}

boost::asio::awaitable<std::optional<int>> wait_harness_end(
    HarnessProcess& harness, std::int64_t result_id, std::shared_ptr<BenchCancelState> cancel,
    std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> engine_exits, MeasureResult& measured) {
    const auto executor = co_await asio::this_coro::executor;
    if (!cancel) cancel = std::make_shared<BenchCancelState>();
    // A harness that has exited already is not raced: its end came first.
    const bool watch_on = !measured.cancelled && !measured.engine_exit && harness.child.pid() > 0 &&
                          !harness.child.try_exit();
    if (watch_on) {
        std::optional<ChildExitWatch> watch;
        if (auto opened = ChildExitWatch::open(harness.child.pid())) watch.emplace(std::move(*opened));
        bool watching = engine_exits != nullptr;
        // Each pass ends the wait or drops the engine source, which happens
        // once, so this runs at most twice.
        for (;;) {
            auto racing = race_with_stops(measure_harness_exited(harness, watch), cancel, result_id,
                                          watching ? engine_exits : nullptr);
            MeasurePass pass = co_await std::move(racing);
            if (pass.wake == MeasureWake::WatchEnded) {
                watching = false;
                continue;
            }
            stop_harness(pass, harness, measured);
            break;
        }
    }
    auto waiting = wait_harness_exit(harness, executor);
    co_return co_await std::move(waiting);
}

}  // namespace corvane::bench
