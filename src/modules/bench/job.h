// The job file that tells a run's harness what to measure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "modules/bench/records.h"
#include "modules/bench/wire.h"

namespace corvane::bench {

// The job object, keys in wire order; the environment's keys and
// "corpusDir" only when known.
boost::json::object harness_job_object(const BenchRun& run, const EngineSession& engine,
                                       const RunBenchmarkPayload& request, const BenchEnvironment& environment,
                                       const std::optional<std::filesystem::path>& corpus_dir);

// Writes the job as compact JSON (no trailing line feed) to
// "bench-job-{resultId}-{unix ms}.json" in `dir`, created exclusively without
// following links (a taken name moves on to the next), synced. The path, or
// "cannot write job file: {}".
// Blocking: file I/O.
std::expected<std::filesystem::path, std::string> write_job_file_blocking(const boost::json::object& job,
                                                                          std::int64_t result_id,
                                                                          std::int64_t unix_millis,
                                                                          const std::filesystem::path& dir);

}  // namespace corvane::bench
