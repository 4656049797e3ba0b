#include "modules/bench/pipeline.h"

namespace corvane::bench {

boost::asio::awaitable<void> run_benchmark_pipeline(RunBenchmarkPayload, std::string,
                                                    std::shared_ptr<const ModuleContext>,
                                                    std::shared_ptr<BenchCancelState>,
                                                    std::shared_ptr<const std::atomic<bool>>, PipelineSeams) {
    co_return;
}

}  // namespace corvane::bench
