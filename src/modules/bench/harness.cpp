#include "modules/bench/harness.h"

namespace corvane::bench {

boost::asio::awaitable<std::expected<HarnessProcess, std::string>> spawn_harness(std::filesystem::path,
                                                                                 std::filesystem::path) {
    co_return std::unexpected(std::string("not built yet"));
}

void kill_harness_group(const HarnessProcess&) {}

boost::asio::awaitable<std::optional<int>> wait_harness_exit(HarnessProcess&, boost::asio::any_io_executor) {
    co_return std::nullopt;
}

}  // namespace corvane::bench
