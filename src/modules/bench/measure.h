// Reading a harness run: its output lines turned into progress and into the
// run's result, its standard error kept as a bounded tail, and the engine
// watched for an exit while the harness runs. Harness output is untrusted:
// lines are capped, anything not understood is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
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
#include "modules/bench/progress.h"
#include "modules/bench/records.h"
#include "modules/bench/session.h"
#include "rt/clock.h"
#include "rt/queue.h"

namespace corvane::bench {

inline constexpr std::size_t kHarnessReadBuffer = 8192;
// A longer line is dropped up to its line feed.
inline constexpr std::size_t kMaxHarnessLineBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kStderrTrimAbove = 16384;
inline constexpr std::size_t kStderrKeep = 8192;
inline constexpr rt::Clock::duration kEngineWatchInterval = std::chrono::seconds(5);

// A "phase" or "point" line.
struct HarnessProgress {
    std::string phase;
    std::optional<std::uint64_t> concurrency;
    friend bool operator==(const HarnessProgress&, const HarnessProgress&) = default;
};
// monostate: a line not understood.
using HarnessLine = std::variant<std::monostate, HarnessProgress, boost::json::object>;
HarnessLine parse_harness_line(std::string_view line);

// Splits a byte stream into lines: a line ends at a line feed, which goes
// with one carriage return before it.
class HarnessLineSplitter {
public:
    explicit HarnessLineSplitter(std::size_t max_line = kMaxHarnessLineBytes) : max_line_(max_line) {}
    // The lines `bytes` completes, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // At the end of the stream: the unterminated rest, if any and not over-long.
    std::optional<std::string> finish();

private:
    std::size_t max_line_;
    std::string partial_;
    bool dropping_ = false;
};

// Appends each line (one carriage return before the line feed removed) and a
// line feed; past kStderrTrimAbove keeps the last kStderrKeep bytes, cut
// forward to a character boundary. The text at the end of the stream.
class StderrTail {
public:
    void add_line(std::string_view line);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Reads the harness's standard error to its end on its own task.
boost::asio::awaitable<std::string> stderr_tail_collector(fs::UniqueFd stderr_pipe);

// Opens its Docker client (or uses the process runtime) once; none: ends at
// once without an event. Otherwise inspects every kEngineWatchInterval on
// `clock`, ignoring failures and stateless replies, and pushes one event when
// the engine is not running.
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
// engine exit kills the harness's group. Progress goes to `progress`.
boost::asio::awaitable<MeasureResult> measure_run(HarnessProcess& harness, std::int64_t result_id,
                                                  std::shared_ptr<BenchCancelState> cancel,
                                                  std::shared_ptr<rt::BoundedQueue<EngineExitEvent>> engine_exits,
                                                  std::shared_ptr<BenchProgress> progress);

}  // namespace corvane::bench
