// Reading a harness run: its output lines turned into progress and into the
// run's result, its standard error kept as a bounded tail, and the engine
// watched for an exit while the harness runs. Harness output is untrusted:
// lines are capped, anything not understood is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "modules/bench/engine.h"
#include "modules/bench/harness.h"
#include "modules/bench/harness_lines.h"
#include "modules/bench/progress.h"
#include "modules/bench/records.h"
#include "modules/bench/session.h"
#include "rt/clock.h"
#include "rt/queue.h"

namespace corvane::bench {

inline constexpr rt::Clock::duration kEngineWatchInterval = std::chrono::seconds(5);

// Reads the harness's standard error to its end on its own task.
boost::asio::awaitable<std::string> stderr_tail_collector(fs::UniqueFd stderr_pipe);

// One inspection of the engine: its state, none without a state, or an
// error text.
using EngineInspector =
    std::function<boost::asio::awaitable<std::expected<std::optional<EngineState>, std::string>>()>;

// Inspects every kEngineWatchInterval on `clock` (the first one interval
// after the start), ignoring failures and stateless replies; pushes one
// event when the engine is not running and ends. The queue is closed when it
// ends, so a consumer never waits on a watcher that is gone.
boost::asio::awaitable<void> watch_engine_exit(EngineInspector inspect,
                                               std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> events,
                                               rt::Clock& clock);

// watch_engine_exit over `control`'s inspection of `engine_id`. Without a
// control to be had the caller starts no watcher and closes the queue itself,
// which the measuring step takes as "no engine watching".
boost::asio::awaitable<void> engine_exit_watcher(EngineControl control, std::string engine_id,
                                                 std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> events,
                                                 rt::Clock& clock);

struct MeasureResult {
    std::optional<boost::json::object> result;
    bool cancelled = false;
    std::optional<EngineExitEvent> engine_exit;
};

// Reads standard output to its end (or a read error, or a line not UTF-8),
// each pass selecting over the next line, the cancellation notification and
// the engine exit queue from a random start; a cancellation of this run or an
// engine exit kills the harness's group and ends the reading at once, since
// the output is of no use after that. Takes the harness's standard output.
// Progress goes to `progress`.
boost::asio::awaitable<MeasureResult> measure_run(HarnessProcess& harness, std::int64_t result_id,
                                                  std::shared_ptr<BenchCancelState> cancel,
                                                  std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> engine_exits,
                                                  std::shared_ptr<BenchProgress> progress);

// After measure_run: waits for the harness to exit and gives its status as
// wait_harness_exit does. A harness can end the reading (a line not UTF-8,
// its output closed) and go on running, so until it exits the wait still
// reacts to the run's cancellation and the engine's exit exactly like the
// reading: the group is killed and `measured` says why. Nothing more is
// watched when the reading already ended for one of these.
boost::asio::awaitable<std::optional<int>> wait_harness_end(
    HarnessProcess& harness, std::int64_t result_id, std::shared_ptr<BenchCancelState> cancel,
    std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> engine_exits, MeasureResult& measured);

}  // namespace corvane::bench
