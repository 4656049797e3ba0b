#include "modules/bench/job.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "fs/file_io.h"

namespace corvane::bench {

namespace bj = boost::json;

bj::object harness_job_object(const BenchRun& run, const EngineSession& engine, const RunBenchmarkPayload& request,
                              const BenchEnvironment& environment,
                              const std::optional<std::filesystem::path>& corpus_dir) {
    bj::object job;
    job["baseUrl"] = fmt::format("http://{}:{}", engine.engine_host, engine.api_port);
    job["model"] = request.model.hf_repo;
    job["profile"] = run.load_profile;
    // The harness reads these three whether or not the controller sent them,
    // so an absent one is written as null rather than left out.
    job["objective"] = request.objective.value_or(nullptr);
    job["pruning"] = run.pruning.value_or(nullptr);
    if (request.max_parallel_requests)
        job["maxParallel"] = *request.max_parallel_requests;
    else
        job["maxParallel"] = nullptr;
    // The GPUs the session reserved: the request's list, GPU 0 when it has none.
    bj::array gpus;
    if (request.gpu_ids) {
        for (const auto id : *request.gpu_ids) gpus.emplace_back(id);
    } else {
        gpus.emplace_back(0);
    }
    job["gpuIds"] = std::move(gpus);
    if (environment.locked_clock_mhz) job["lockedClockMhz"] = *environment.locked_clock_mhz;
    job["cpuPhysicalCores"] = environment.cpu_physical_cores;
    if (environment.pcie_min_gen) job["pcieMinGen"] = *environment.pcie_min_gen;
    if (environment.pcie_min_width) job["pcieMinWidth"] = *environment.pcie_min_width;
    if (environment.pcie_bandwidth_gbps) job["pcieBandwidthGbps"] = *environment.pcie_bandwidth_gbps;
    if (corpus_dir) job["corpusDir"] = corpus_dir->string();
    return job;
}

std::expected<std::filesystem::path, std::string> write_job_file_blocking(const bj::object& job, std::int64_t result_id,
                                                                          std::int64_t unix_millis,
                                                                          const std::filesystem::path& dir) {
    const std::string text = bj::serialize(job);
    // The runtime directory may be shared: a name already taken (a link
    // planted there, a file of a run started in the same millisecond) is
    // never written through; the next name is.
    auto name_for = [&](unsigned attempt) {
        if (attempt == 0) return fmt::format("bench-job-{}-{}.json", result_id, unix_millis);
        return fmt::format("bench-job-{}-{}-{}.json", result_id, unix_millis, attempt);
    };
    auto written = fs::write_new_file(dir, name_for, text, {.mode = 0600});
    if (!written) {
        const auto& e = written.error();
        const std::string cause = e.code() != 0 ? IoError::from_errno(e.code()).text() : e.text();
        return std::unexpected(fmt::format("cannot write job file: {}", cause));
    }
    return std::move(*written);
}

}  // namespace corvane::bench
