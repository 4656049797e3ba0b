// A recipe launched through the fake controller: the session's own module
// set and context, the process runtime running the fake engine, the model on
// a read-only cache disk with a manifest. What the controller sees is the
// reply and the node's activity, in order, with nothing of the launch after
// the reply.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "connection/session.h"
#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/hub_builder.h"
#include "fixtures/runtime.h"
#include "fixtures/session_modules.h"
#include "fixtures/temp_dir.h"
#include "fixtures/worker_identity.h"
#include "framework/module.h"
#include "gpu/gpu_backend.h"
#include "json/write.h"
#include "modules/engines/engine_tables.h"

namespace corvane {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;

const std::string kRepo = "org/model";
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
// Serves as the recipe's image and as the node's CRVN_ENGINE_IMAGE_DIGEST. The two must agree, or
// the process runtime refuses the launch as an engine mismatch.
const std::string kImage = "vllm/vllm-openai:v0.8.5";
const std::string kServed = "served-by-engine";

// The payload goes in as finished JSON. type and request_id are inserted without escaping, so they
// must not hold quotes or backslashes.
std::string command_frame(std::string_view type, std::string_view request_id, const bj::object& payload) {
    return fmt::format(R"({{"type":"{}","requestId":"{}","payload":{},"timestamp":1}})", type, request_id,
                       json::to_compact(payload));
}

// Holds a TCP listener on 0.0.0.0:port while it lives.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Bound on all addresses, the listener collides with a later bind of the same port on
        // loopback as well as on the wildcard address.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        // True only if both calls worked. A constructor cannot use ASSERT, so the result is kept
        // for the test to check through bound().
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    }
    ~HeldPort() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(LaunchSession, AProcessEngineThroughTheControllerRepliesAfterItsActivity) {
    test::EnrollEnv env;
    const fsys::path root = env.tmp.path();
    const fsys::path referenced = root / "referenced";
    const fsys::path primary = root / "cache";
    fsys::create_directories(primary);
    // The model is written to the read-only disk alone and the primary cache starts empty, so the
    // launch has to link it across first. This is where the first activity in the trace comes
    // from.
    const test::HubRepo repo = test::write_hub_repo(referenced, kRepo, kRev, test::small_model_files());
    bj::array disks{bj::object{{"hostPath", referenced.string()}, {"readOnly", true}},
                    bj::object{{"hostPath", primary.string()}}};
    test::write_text(root / "manifest.json", json::to_compact(bj::object{{"image", "corvane/worker:test"},
                                                                         {"dataRoot", (root / "data").string()},
                                                                         {"cacheDisks", std::move(disks)}}));
    env.env.set("CRVN_RUNTIME_DIR", (root / "run").string());
    env.env.set("CRVN_MANIFEST_PATH", (root / "manifest.json").string());
    // Neither this socket nor the containerd one is ever created, so the test cannot reach a
    // container daemon running on the host.
    env.env.set("DOCKER_HOST", "unix://" + (root / "no-docker.sock").string());
    env.env.set("CRVN_CONTAINERD_SOCKET", (root / "no-containerd.sock").string());
    env.env.set("CRVN_CACHE_HOST_PATH", (root / "default-cache").string());
    // These variables may be set in the shell that runs the tests; without them the node's paths
    // come from the manifest and the settings above.
    env.env.unset("NOTIFY_SOCKET");
    env.env.unset("CRVN_DATA_GATEWAY");
    env.env.unset("HF_HOME");
    env.env.unset("CRVN_MODELS_SHARED_PATH");
    env.env.set("CRVN_ENGINE_RUNTIME", "process");
    env.env.set("CRVN_ENGINE_IMAGE_DIGEST", kImage);
    // The real process runtime starts this binary, with the recipe's processCommand and the mapped
    // port as arguments.
    env.env.set("CRVN_PROCESS_ENGINE_COMMAND", CORVANE_FAKE_ENGINE_BIN);

    bj::object args_map{{"port", bj::object{{"flag", "--port"}, {"source", "runtime.port"}}}};
    bj::object engine{{"name", "vllm"},
                      {"dockerImage", kImage},
                      {"argsMap", json::to_compact(args_map)},
                      {"processCommand", "--model " + kServed}};
    bj::object model{{"hfRepo", kRepo},
                     {"source", "huggingface"},
                     {"downloadable", false},
                     {"revision", kRev},
                     {"manifest", weights::weights_manifest_to_json(repo.manifest)}};
    const bj::object recipe{{"name", "recipe-s"},
                            {"gpuIds", bj::array{0, -1, 4294967296LL, 1}},
                            {"engine", std::move(engine)},
                            {"model", std::move(model)}};

    // A second command answered after the launch's reply: whatever the launch
    // still sent would be queued before its answer.
    test::FakeController fake{test::FakeController::standard_options()};
    test::WsScript script;
    // The command waits for two texts from the worker, so it is not sent into a session that has
    // yet to speak. Each later step waits for the answer to the command before it, and the close
    // comes last.
    script.steps = {test::WsStep::await_texts(2),
                    test::WsStep::text(command_frame("cmd:launch_recipe", "r1", recipe)),
                    test::WsStep::await_text_containing(R"("requestId":"r1")"),
                    test::WsStep::text(command_frame("cmd:list_stage_operations", "r2", bj::object{})),
                    test::WsStep::await_text_containing(R"("requestId":"r2")"),
                    test::WsStep::close(1000, "bye")};
    fake.script_ws(script);

    SessionInputs in;
    in.controller_url = fmt::format("wss://127.0.0.1:{}/ws/worker", fake.port());
    in.identity = std::make_shared<WorkerIdentity>(test::test_worker_identity());
    in.config = std::make_shared<DaemonConfig>();
    in.gpu = gpu::make_gpu_backend_without_gpus();
    in.module_factories = test::session_factories_without_telemetry();

    // Taken before the session starts, so the search passes over its first port and the engine
    // must come up on 8002.
    HeldPort held(8001);
    ASSERT_TRUE(held.bound());
    // Returns once the script has closed the socket, so all the messages have been recorded when
    // they are read below.
    auto outcome = test::run(controller_session(std::move(in)));
    ASSERT_TRUE(outcome) << outcome.error().to_string();

    const auto connections = fake.ws_connections();
    // One connection also means that the launch did not make the session drop and connect again.
    ASSERT_EQ(connections.size(), 1u);
    // The launch's activity and its reply, in the order sent.
    std::vector<std::string> trace;
    std::optional<bj::object> reply;
    for (const auto& text : connections[0].texts()) {
        const bj::object message = bj::parse(text).as_object();
        const auto& payload = message.at("payload");
        if (message.at("type") == "worker:activity") {
            const auto& o = payload.as_object();
            if (o.at("activity").is_null()) {
                trace.push_back("null");
                continue;
            }
            const auto& a = o.at("activity").as_object();
            // The suffix ", op" would appear for an activity that carries an operationId; the
            // expected trace has none.
            trace.push_back(fmt::format("{} ({}{})", std::string_view(a.at("detail").as_string()),
                                        std::string_view(a.at("kind").as_string()),
                                        o.contains("operationId") ? ", op" : ""));
        } else if (message.at("type") == bj::value(kCommandResponseType)) {
            // Passes over the answer to r2, which is there only to flush out anything the launch
            // might send late.
            if (payload.at("requestId") != "r1") continue;
            trace.push_back("reply");
            reply = payload.as_object();
        }
    }
    // The reply has to be the last entry: an activity sent after it would stand behind it in this
    // list.
    EXPECT_EQ(trace, (std::vector<std::string>{"linking from referenced cache (model)", "verifying weights (model)",
                                               "null", "null", "reply"}));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->at("success"), true) << bj::serialize(*reply);
    const bj::object& data = reply->at("data").as_object();
    const std::string workload(data.at("workloadId").as_string());
    ASSERT_TRUE(workload.starts_with("process-")) << workload;
    // "process-" is 8 characters long and the rest is the engine's process id: "process-4242"
    // gives 4242.
    const pid_t pid = static_cast<pid_t>(std::stol(workload.substr(8)));
    EXPECT_EQ(json::to_compact(data), fmt::format(R"({{"workloadId":"{0}","dockerContainerId":"{0}","apiPort":8002,)"
                                                  R"("servedModelName":"{1}","engineHost":"127.0.0.1"}})",
                                                  workload, kServed));

    // The engine is routed and recorded with its real GPU ids only.
    {
        // The block lets go of the routes handle before the registry is read.
        auto routes = engines::engine_routes_read();
        ASSERT_TRUE(routes);
        ASSERT_TRUE((**routes).contains(8002));
        EXPECT_EQ((**routes).at(8002).workload_id, workload);
    }
    bool recorded = false;
    for (const auto& record : engines::engine_registry_snapshot())
        if (record.workload_id == workload) {
            recorded = true;
            // The ids that did not fit are gone and the order of the others is kept.
            EXPECT_EQ(record.gpu_ids, (std::vector<std::uint32_t>{0, 1}));
        }
    // Without this flag the loop would pass silently on a registry that lacks the workload.
    EXPECT_TRUE(recorded);

    // The engine's process group ends with the test.
    ::kill(-pid, SIGKILL);
    // Routes and registry belong to the process, not to this test, so the entry is removed by
    // hand.
    engines::engine_registry_forget(workload);
}

}  // namespace
}  // namespace corvane
