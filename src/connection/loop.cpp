#include "connection/loop.h"

namespace corvane {

boost::asio::awaitable<std::expected<void, WorkerError>> connection_loop(
    std::shared_ptr<const DaemonConfig> config, std::shared_ptr<const monitor::GpuBackend> gpu,
    ConnectionLoopEnv env) {
    (void)config;
    (void)gpu;
    (void)env;
    co_return std::unexpected(WorkerError::config("connection loop is not available in this build"));
}

}  // namespace corvane
