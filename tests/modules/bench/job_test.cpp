// The job file a run's harness reads: its keys in their fixed order, and a
// file created afresh in a directory others may write.
#include "modules/bench/job.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "fixtures/temp_dir.h"

namespace corvane::bench {
namespace {

namespace bj = boost::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// Leaves every field but the core count at its default. The rows using it expect
// `cpuPhysicalCores` and none of the other environment keys, so an unset field is left out of the
// job instead of being written as null.
BenchEnvironment only_cores(std::uint32_t cores) {
    BenchEnvironment environment;
    environment.cpu_physical_cores = cores;
    return environment;
}

// A request with the model repository alone, the base the other requests extend. Its `objective`,
// `max_parallel_requests` and `gpu_ids` stay unset, which is what the null and `[0]` expectations
// below depend on.
RunBenchmarkPayload job_request() {
    RunBenchmarkPayload request;
    request.model.hf_repo = "org/model";
    return request;
}

// Compares serialized text, not parsed objects, so a key that moves, appears or vanishes fails the
// test. The number format counts too: 12.5 is expected as `1.25E1`.
TEST(HarnessJob, KeysInOrderOptionalOnesOnlyWhenKnown) {
    const EngineSession engine{.docker_container_id = "c1", .api_port = 8123, .engine_host = "10.0.0.7"};
    BenchRun run;
    run.result_id = 7;
    run.load_profile = "steady";

    RunBenchmarkPayload full = job_request();
    full.objective = bj::value{{"metric", "ttft"}};
    full.max_parallel_requests = 64;
    full.gpu_ids = std::vector<std::int64_t>{3, 1};
    // A copy, so that `run` itself keeps no pruning and can serve the rows that expect
    // `"pruning":null`.
    BenchRun pruned = run;
    pruned.pruning = bj::value{{"bar", 2.5}};
    const BenchEnvironment known{.locked_clock_mhz = 1410,
                                 .cpu_physical_cores = 16,
                                 .pcie_min_gen = 4,
                                 .pcie_min_width = 16,
                                 .pcie_bandwidth_gbps = 12.5};

    // Set but empty, which is not the same as unset: this one gives `"gpuIds":[]`, while a request
    // without the list gives `"gpuIds":[0]`.
    RunBenchmarkPayload no_gpus = job_request();
    no_gpus.gpu_ids = std::vector<std::int64_t>{};

    struct Row {
        const char* what;
        BenchRun run;
        RunBenchmarkPayload request;
        BenchEnvironment environment;
        std::optional<std::filesystem::path> corpus;
        EngineSession engine;
        std::string expected;
    };
    const Row rows[] = {
        {"everything known", pruned, full, known,
         std::filesystem::path("/var/lib/corvane/prompt-corpus/0123456789abcdef"), engine,
         R"({"baseUrl":"http://10.0.0.7:8123","model":"org/model","profile":"steady","objective":{"metric":"ttft"},)"
         R"("pruning":{"bar":2.5E0},"maxParallel":64,"gpuIds":[3,1],"lockedClockMhz":1410,"cpuPhysicalCores":16,)"
         R"("pcieMinGen":4,"pcieMinWidth":16,"pcieBandwidthGbps":1.25E1,)"
         R"("corpusDir":"/var/lib/corvane/prompt-corpus/0123456789abcdef"})"},
        // The three request values stay as null; the session's GPU is 0 when
        // the request names none, and the core count is always known.
        {"nothing optional", run, job_request(), only_cores(8), std::nullopt,
         EngineSession{.docker_container_id = "c1", .api_port = 9000},
         R"({"baseUrl":"http://127.0.0.1:9000","model":"org/model","profile":"steady","objective":null,)"
         R"("pruning":null,"maxParallel":null,"gpuIds":[0],"cpuPhysicalCores":8})"},
        {"an empty GPU list stays empty", run, no_gpus, only_cores(8), std::nullopt, engine,
         R"({"baseUrl":"http://10.0.0.7:8123","model":"org/model","profile":"steady","objective":null,)"
         R"("pruning":null,"maxParallel":null,"gpuIds":[],"cpuPhysicalCores":8})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(bj::serialize(harness_job_object(row.run, row.engine, row.request, row.environment, row.corpus)),
                  row.expected);
    }
}

// Returns the file type together with the permissions. It uses `lstat` so that a symbolic link
// would be reported as a link and not as the regular file behind it.
mode_t job_mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

TEST(HarnessJob, WrittenCompactToANewPrivateFile) {
    TempDir dir;
    const bj::object job{{"baseUrl", "http://127.0.0.1:1"}, {"profile", "p"}};
    // A umask taking every bit would create the file with no mode at all:
    // the mode is set on the descriptor.
    const mode_t old_mask = ::umask(0777);
    // The umask belongs to the whole process, so it is put back directly after the call, before an
    // assertion can return from the test.
    auto written = write_job_file_blocking(job, 42, 1700000000123, dir.path());
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, dir.path() / "bench-job-42-1700000000123.json");
    EXPECT_EQ(read_text(*written), R"({"baseUrl":"http://127.0.0.1:1","profile":"p"})");
    // The whole mode is compared: a regular file, read and write for its owner, and no bit for
    // group or others.
    EXPECT_EQ(job_mode_of(*written), S_IFREG | 0600);

    // The same run and millisecond again: the name is taken, the next one is used.
    auto again = write_job_file_blocking(job, 42, 1700000000123, dir.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, dir.path() / "bench-job-42-1700000000123-1.json");
}

// Both the plain name and its `-1` variant are taken by links, one to an existing file and one to
// nothing. The writer has to count on to `-2` and leave both links and their targets as they were.
TEST(HarnessJob, ALinkPlantedAtTheNameIsNeitherFollowedNorReplaced) {
    TempDir dir;
    const auto victim = dir.path() / "victim";
    const auto absent = dir.path() / "never-created";
    write_text(victim, "keep me");
    const auto first = dir.path() / "bench-job-5-1000.json";
    const auto second = dir.path() / "bench-job-5-1000-1.json";
    std::filesystem::create_symlink(victim, first);
    // Creating through a dangling link would make its target.
    std::filesystem::create_symlink(absent, second);

    auto written = write_job_file_blocking(bj::object{{"profile", "p"}}, 5, 1000, dir.path());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, dir.path() / "bench-job-5-1000-2.json");
    EXPECT_EQ(read_text(*written), R"({"profile":"p"})");
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(first));
    EXPECT_TRUE(std::filesystem::is_symlink(second));
    // `symlink_status` does not follow links, so this holds only if nothing of any kind was made
    // at the dangling link's target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absent)));
}

// The error carries the operating system's text and number, so a missing directory (2) and a plain
// file used as a directory (20) can be told apart.
TEST(HarnessJob, AFailedWriteNamesTheCause) {
    TempDir dir;
    auto missing = write_job_file_blocking(bj::object{}, 1, 1, dir.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot write job file: No such file or directory (os error 2)");

    // A regular file stands where a directory is expected, so the path below it cannot be
    // resolved.
    write_text(dir.path() / "plain", "x");
    auto not_a_dir = write_job_file_blocking(bj::object{}, 1, 1, dir.path() / "plain");
    ASSERT_FALSE(not_a_dir);
    EXPECT_EQ(not_a_dir.error(), "cannot write job file: Not a directory (os error 20)");
}

}  // namespace
}  // namespace corvane::bench
