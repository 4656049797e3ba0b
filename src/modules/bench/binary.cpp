#include "modules/bench/binary.h"

namespace corvane::bench {

std::vector<std::string> versioned_harness_entries(const std::filesystem::path&) { return {}; }

std::expected<std::string, std::string> read_harness_signature(const std::filesystem::path&,
                                                               const std::optional<std::string>&) {
    return std::unexpected(std::string("not built yet"));
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> stage_verified_harness(
    std::shared_ptr<const ModuleContext>, HarnessSeams) {
    co_return std::unexpected(std::string("not built yet"));
}

}  // namespace corvane::bench
