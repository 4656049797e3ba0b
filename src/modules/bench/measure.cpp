#include "modules/bench/measure.h"

namespace corvane::bench {

HarnessLine parse_harness_line(std::string_view) { return std::monostate{}; }

std::vector<std::string> HarnessLineSplitter::feed(std::string_view) { return {}; }

std::optional<std::string> HarnessLineSplitter::finish() { return std::nullopt; }

void StderrTail::add_line(std::string_view) {}

boost::asio::awaitable<std::string> stderr_tail_collector(fs::UniqueFd) { co_return std::string(); }

boost::asio::awaitable<void> engine_exit_watcher(EngineControl, std::string,
                                                 std::shared_ptr<rt::BoundedQueue<EngineExitEvent>>, rt::Clock&) {
    co_return;
}

boost::asio::awaitable<MeasureResult> measure_run(HarnessProcess&, std::int64_t, std::shared_ptr<BenchCancelState>,
                                                  std::shared_ptr<rt::BoundedQueue<EngineExitEvent>>,
                                                  std::shared_ptr<BenchProgress>) {
    co_return MeasureResult{};
}

}  // namespace corvane::bench
