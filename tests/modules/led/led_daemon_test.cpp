// The replay of durable LED effects at daemon start, in the real executable
// with the fake NVML: one GPU at an address no machine has, so whatever real
// adapters the host has are only listed, never opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/fake_nvml/control.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace corvane {
namespace {

// Runs the worker as a subprocess and judges the replay by its stderr, so the wording of these log
// lines is part of what is tested.
TEST(LedDaemonReplay, StartLogsEachRecordAndTheCount) {
    if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    test::TempDir dir;
    for (const char* sub : {"etc", "home", "run"}) std::filesystem::create_directories(dir.path() / sub);
    std::ofstream(dir.path() / "scenario.json") << R"({"devices": [{"name": "NVIDIA Test GPU",
        "uuid": "GPU-11111111-2222-3333-4444-555555555555", "bus_id": "000000FF:EE:1F.7",
        "memory": {"total": 25769803776, "used": 0, "free": 25769803776}}]})";
    // Each record stops at a different stage: the first has an unknown field, the second names a
    // GPU that is not present, and the third matches the fake card. The address there is written
    // as 00ff:ee:1f.7, while the scenario reports 000000FF:EE:1F.7, so the two spellings must be
    // treated as equal.
    std::ofstream(dir.path() / "etc" / "worker-state.json") << R"({"version": 1, "ledEffects": [
        {"pciBdf": "00ff:ee:1f.7", "gpuName": "g", "vendor": "NVIDIA", "effect": "off", "bogus": 1},
        {"gpuUuid": "GPU-foreign", "pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "NVIDIA", "effect": "off"},
        {"gpuUuid": "GPU-11111111-2222-3333-4444-555555555555", "pciBdf": "00ff:ee:1f.7",
         "gpuName": "NVIDIA Test GPU", "vendor": "NVIDIA", "effect": "off"}]})";

    test::ProcessOptions o;
    o.env["CRVN_MANIFEST_PATH"] = (dir.path() / "etc" / "manifest.json").string();
    o.env["CRVN_IDENTITY_DIR"] = (dir.path() / "identity").string();
    o.env["CRVN_MACHINE_ID_FILE"] = (dir.path() / "machine-id").string();
    o.env["CRVN_RUNTIME_DIR"] = (dir.path() / "run").string();
    o.env["CRVN_CACHE_HOST_PATH"] = (dir.path() / "cache").string();
    o.env["HOME"] = (dir.path() / "home").string();
    o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
    o.env["DISCOVERY_ENABLED"] = "false";
    // The dynamic loader searches this directory before the system ones, so the fake NVML is found
    // ahead of a real driver library on the host.
    o.env["LD_LIBRARY_PATH"] = std::filesystem::path(test::kFakeNvml).parent_path().string();
    o.env["CORVANE_FAKE_NVML_SCENARIO"] = (dir.path() / "scenario.json").string();
    // Values inherited from the shell or service running the tests could enroll the worker, start
    // a handover or change its log output, so they are cleared.
    for (const char* v : {"NODE_ID", "CRVN_CONTROLLER_URLS", "CRVN_SELF_ENROLL_FILE", "CRVN_LOG", "CRVN_LOG_FORMAT",
                          "NOTIFY_SOCKET", "HF_HOME", "CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN",
                          "CRVN_HANDOVER_GATEWAY_PORT", "CRVN_HANDOVER_OLD_PID", "CRVN_ENGINE_RUNTIME"})
        o.env[v] = std::nullopt;
    // Not enrolled and without discovery the start ends after the replay.
    const test::ProcessResult r = test::run_process(test::isolated_worker_argv({"run"}), o);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // One bad record must not stop the next, hence a message for each. The count is 0 because even
    // the valid record finds no i2c bus for its card.
    for (const char* line : {
             "ignoring invalid durable LED state entry error=LED state entry 0: unknown field `bogus`",
             R"(saved GPU identity is not present (uuid=Some("GPU-foreign"), pciBdf=0000:01:00.0))",
             "no controllable RGB controller for 00ff:ee:1f.7: no GPU i2c bus found in sysfs",
             "durable LED effects replayed count=0",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

}  // namespace
}  // namespace corvane
