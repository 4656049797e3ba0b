#include "modules/bench/job.h"

namespace corvane::bench {

boost::json::object harness_job_object(const BenchRun&, const EngineSession&, const RunBenchmarkPayload&,
                                       const BenchEnvironment&, const std::optional<std::filesystem::path>&) {
    return {};
}

std::expected<std::filesystem::path, std::string> write_job_file_blocking(const boost::json::object&, std::int64_t,
                                                                          std::int64_t, const std::filesystem::path&) {
    return std::unexpected(std::string("not built yet"));
}

}  // namespace corvane::bench
