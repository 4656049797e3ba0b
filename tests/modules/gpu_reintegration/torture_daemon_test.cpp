// The real worker, with the fake CUDA driver and the fake NVML on its library
// path (one GPU under the same UUID in both), runs a torture test for the
// controller and cancels it.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"

namespace corvane {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test::FakeController;
using test::WsStep;

// Names the one GPU in the NVML scenario and in the start and cancel commands. The CUDA scenario
// below writes the same identifier as bare hex, without the prefix and dashes, so a change here
// must be repeated there by hand.
constexpr const char* kUuid = "GPU-00112233-4455-6677-8899-aabbccddeeff";

// The payload is pasted in as it stands, so it must already be valid JSON, and the type and id are
// not escaped. Doubled braces are how fmt writes a literal brace.
std::string command(std::string_view type, std::string_view id, std::string_view payload) {
    return fmt::format(R"({{"type":"{}","requestId":"{}","payload":{},"timestamp":1}})", type, id, payload);
}

// What the worker sent on its first connection, which the script drives.
std::vector<bj::object> messages(const std::vector<test::WsConnectionSeen>& seen) {
    std::vector<bj::object> out;
    // front() on an empty list would be undefined, so no connection yields no messages.
    if (seen.empty()) return out;
    for (const auto& text : seen.front().texts()) {
        // With an error code, parse reports bad text instead of throwing; frames that do not parse
        // or are not objects are dropped.
        bj::error_code ec;
        auto v = bj::parse(text, ec);
        if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
}

// An empty request id matches on the type alone and returns before the payload is looked at.
// Otherwise the id is read from inside the payload, where the worker's answers carry it.
bool has(const std::vector<bj::object>& all, std::string_view type, std::string_view request_id = {}) {
    for (const auto& m : all) {
        if (m.at("type").as_string() != type) continue;
        if (request_id.empty()) return true;
        const auto* id = m.at("payload").as_object().if_contains("requestId");
        if (id && id->is_string() && id->as_string() == request_id) return true;
    }
    return false;
}

// Text for failure messages only: heartbeats are left out as noise and each message is cut to 400
// characters.
std::string dump(const std::vector<bj::object>& all) {
    std::string out;
    for (const auto& m : all)
        if (m.at("type") != "worker:heartbeat") out += bj::serialize(m).substr(0, 400) + "\n";
    return out;
}

TEST(TortureDaemon, StartProgressCancelAndOneCancelledResult) {
    if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    test::TempDir dir;
    for (const char* d : {"etc", "home", "run"}) std::filesystem::create_directories(dir.path() / d);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the worker starts and reads it. Total and free are both 603979776 bytes (576
    // MiB), the same figures as in the NVML scenario.
    std::ofstream(dir.path() / "cuda.json")
        << R"({"devices":[{"uuid":"00112233445566778899aabbccddeeff","bus_id":"0000:01:00.0","sms":2,)"
           R"("free":603979776,"total":603979776}],"burn_ns_per_iter":1000})";
    // Same device as above, though this bus id writes the PCI domain with eight digits and the
    // CUDA one with four.
    std::ofstream(dir.path() / "nvml.json")
        << R"({"driver_version":"550.54.15","devices":[{"name":"Fake GPU","uuid":")" << kUuid
        << R"(","bus_id":"00000000:01:00.0","memory":{"total":603979776,"used":0,"free":603979776},"pids":[]}]})";
    std::ofstream(dir.path() / "token") << test::token_for(test::test_pki().root_pin()) << "\n";

    FakeController fake(FakeController::standard_options());
    // The run is started for 600 seconds, far longer than the script needs to see progress and
    // cancel, so the result comes from the cancel and not from the run reaching its end.
    test::WsScript script;
    // Each step waits for the worker's frame it needs, so a slow start or a
    // loaded machine only makes the test take longer.
    script.steps = {
        WsStep::await_text_containing(R"("worker:gpu_inventory")"),
        WsStep::text(
            command("cmd:gpu_torture_start", "start", fmt::format(R"({{"gpuUuid":"{}","durationSec":600}})", kUuid))),
        WsStep::await_text_containing(R"("requestId":"start")"),
        WsStep::await_text_containing(R"("worker:gpu_torture_progress")"),
        WsStep::text(command("cmd:gpu_torture_cancel", "cancel", fmt::format(R"({{"gpuUuid":"{}"}})", kUuid))),
        WsStep::await_text_containing(R"("requestId":"cancel")"),
        WsStep::await_text_containing(R"("worker:gpu_torture_result")"),
        // One more command answered after the result: a second result sent
        // as the test ends would be seen before this answer.
        WsStep::text(command("cmd:gpu_torture_cancel", "after", R"({"gpuUuid":"GPU-none"})")),
        WsStep::await_text_containing(R"("requestId":"after")"), WsStep::close(1000, "done")};
    // The script is handed over before the worker is spawned, so it is in place for the first
    // connection.
    fake.script_ws(script);

    test::ProcessOptions o;
    o.env["CRVN_MANIFEST_PATH"] = (dir.path() / "etc" / "manifest.json").string();
    o.env["CRVN_IDENTITY_DIR"] = (dir.path() / "identity").string();
    o.env["CRVN_MACHINE_ID_FILE"] = (dir.path() / "machine-id").string();
    o.env["CRVN_RUNTIME_DIR"] = (dir.path() / "run").string();
    o.env["CRVN_CACHE_HOST_PATH"] = (dir.path() / "cache").string();
    o.env["HOME"] = (dir.path() / "home").string();
    o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
    o.env["CRVN_SELF_ENROLL_FILE"] = (dir.path() / "token").string();
    o.env["CRVN_CONTROLLER_URLS"] = fake.url();
    // Nothing creates this socket or the containerd one below, so the worker finds no container
    // engine of the host through them.
    o.env["DOCKER_HOST"] = "unix://" + (dir.path() / "no-docker.sock").string();
    o.env["CRVN_CONTAINERD_SOCKET"] = (dir.path() / "no-containerd.sock").string();
    // The loader takes directories here, not files, hence the parent of each fake library.
    o.env["LD_LIBRARY_PATH"] = std::filesystem::path(CORVANE_FAKE_CUDA_PATH).parent_path().string() + ":" +
                               std::filesystem::path(CORVANE_FAKE_NVML_PATH).parent_path().string();
    o.env["CORVANE_FAKE_CUDA_SCENARIO"] = (dir.path() / "cuda.json").string();
    o.env["CORVANE_FAKE_NVML_SCENARIO"] = (dir.path() / "nvml.json").string();
    // nullopt marks a variable as having no value, which an empty string could not express.
    for (const char* v : {"NODE_ID", "DISCOVERY_ENABLED", "CRVN_LOG", "CRVN_LOG_FORMAT", "NOTIFY_SOCKET", "HF_HOME",
                          "CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT",
                          "CRVN_HANDOVER_OLD_PID", "CRVN_DATA_GATEWAY"})
        o.env[v] = std::nullopt;
    test::Child child(test::isolated_worker_argv({"run"}), o);

    // The script's steps carry their own waits; these bounds only guard
    // against a hang, one per stage so each gets the whole bound.
    for (std::size_t stage : {1u, 3u, 4u, 6u, 7u, 9u, 10u})
        ASSERT_TRUE(fake.wait_ws([stage](const auto& seen) {
            // A connection that ends early also satisfies the wait, so a broken run fails at once
            // on the step count below, with its messages printed, instead of using up every bound.
            return !seen.empty() && (seen.front().steps_done >= stage || seen.front().ended);
        })) << "stage "
            << stage;
    ASSERT_EQ(fake.ws_connections().front().steps_done, 10u) << dump(messages(fake.ws_connections()));

    const auto all = messages(fake.ws_connections());
    EXPECT_TRUE(has(all, "worker:gpu_torture_progress")) << dump(all);
    int results = 0;
    for (const auto& m : all) {
        const auto& type = m.at("type").as_string();
        const auto& payload = m.at("payload").as_object();
        if (type == "worker:command_response" && payload.at("requestId") == "start") {
            // Comparing the serialized text also rejects extra members in the data.
            EXPECT_EQ(bj::serialize(payload.at("data")), R"({"started":true})") << bj::serialize(payload);
        }
        if (type == "worker:command_response" && payload.at("requestId") == "cancel") {
            EXPECT_EQ(bj::serialize(payload.at("data")), R"({"cancelled":true})") << bj::serialize(payload);
        }
        if (type == "worker:command_response" && payload.at("requestId") == "after") {
            // Cancelling a GPU with no run is answered normally with false, not with an error.
            EXPECT_EQ(bj::serialize(payload.at("data")), R"({"cancelled":false})") << bj::serialize(payload);
        }
        if (type == "worker:gpu_torture_result") {
            ++results;
            EXPECT_EQ(payload.at("failure"), "cancelled") << bj::serialize(payload);
            EXPECT_EQ(payload.at("gpuUuid"), kUuid);
        }
    }
    // The script has already waited for one result, so a wrong count here would most likely mean a
    // duplicate.
    EXPECT_EQ(results, 1);
    // The worker is still expected to stop in order after the controller has closed the
    // connection: exit code 0 within 60 seconds, or its error output is shown.
    child.signal(SIGTERM);
    const auto r = child.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace corvane
