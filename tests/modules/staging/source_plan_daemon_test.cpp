// The real worker stages a model from a per-file source plan for the fake
// controller: two peers over plain HTTP (one refusing the plan's grant until
// the controller renews it) and one upstream over TLS; then a worker killed
// mid-stage and started again; then disks too small before and during the
// transfer.
#include <sys/statvfs.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/range_server.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "modules/cache/copy_test_support.h"

namespace corvane {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test::FakeController;
using test::WsStep;

const std::string kRev = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kFolder = "models--org--model";

// Wraps a payload in the controller's message envelope and returns it as text, ready to be sent as
// a frame. The timestamp is a fixed 1, as nothing here depends on the time.
std::string command(std::string_view type, std::string_view id, const bj::object& payload) {
    return bj::serialize(bj::object{{"type", type}, {"requestId", id}, {"payload", payload}, {"timestamp", 1}});
}

// Parses what the worker sent on one connection, in the order received. Texts that aren't JSON or
// aren't objects are dropped without a failure, so a missing message shows up later, as an absent
// response or a wrong count. The results are copies and stay valid after the worker has gone.
std::vector<bj::object> messages(const test::WsConnectionSeen& seen) {
    std::vector<bj::object> out;
    for (const auto& text : seen.texts()) {
        bj::error_code ec;
        auto v = bj::parse(text, ec);
        if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
}

// Picks the payloads of one message type, keeping their order. It relies on a string type in each
// message and an object payload in the matching ones; anything else throws and fails the test.
std::vector<bj::object> of_type(const std::vector<bj::object>& all, std::string_view type) {
    std::vector<bj::object> out;
    for (const auto& m : all)
        if (m.at("type").as_string() == type) out.push_back(m.at("payload").as_object());
    return out;
}

// Returns the first response carrying this request id. A response whose id isn't a string is
// passed over, and nullopt means the command wasn't answered on that connection.
std::optional<bj::object> response_to(const std::vector<bj::object>& all, std::string_view id) {
    for (const auto& p : of_type(all, "worker:command_response"))
        if (const auto* rid = p.at("requestId").if_string(); rid && *rid == id) return p;
    return std::nullopt;
}

// One file of a plan. The content serves twice: plan_payload() derives the size and digest from
// it, and the tests compare the published file with it afterwards.
struct PlannedFile {
    std::string path;
    std::string content;
    bj::array sources;
};

// Builds the stage payload for these files. Sizes and SHA-256 digests are computed from the
// contents, so a plan made here is truthful unless a test edits it afterwards. The sources are
// copied in as they stand, so they have to be attached to each file before this is called.
bj::object plan_payload(const std::vector<PlannedFile>& files, std::string_view operation_id) {
    bj::array planned;
    for (const auto& f : files)
        planned.push_back(bj::object{{"relPath", f.path},
                                     {"sizeBytes", f.content.size()},
                                     {"integrity", {{"algorithm", "sha256"}, {"digest", sha256_hex(f.content)}}},
                                     {"sources", f.sources}});
    return bj::object{
        {"model", {{"hfRepo", "org/model"}, {"source", "huggingface"}, {"downloadable", true}, {"revision", kRev}}},
        {"sourcePlan", {{"files", planned}}},
        {"targetStorage", "primary"},
        {"operationId", operation_id},
        {"maxConnections", 8}};
}

// A peer source gives a base address ending in a slash and leaves the file's path to the worker,
// which appends relPath percent-encoded; the servers have to register that encoded form. An
// upstream source gives the whole address and carries no grant.
bj::object peer(const test::RangeServer& server, std::string_view grant, std::string_view node) {
    return bj::object{{"kind", "peer"}, {"baseUrl", server.url("/p/")}, {"grant", grant}, {"source", node}};
}

bj::object upstream(const test::RangeServer& server, std::string_view path) {
    return bj::object{{"kind", "upstream"}, {"url", server.url(path)}};
}

// A worker enrolled with the fake controller, its cache at `cache`.
class PlanDaemon : public testing::Test {
protected:
    void SetUp() override {
        // Returns from SetUp before anything is created when the host can't isolate a worker; the
        // test body is then skipped too.
        if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
        for (const char* d : {"etc", "home", "run"}) fsys::create_directories(dir.path() / d);
        std::ofstream(dir.path() / "nvml.json") << R"({"driver_version":"550.54.15","devices":[]})";
        std::ofstream(dir.path() / "token") << test::token_for(test::test_pki().root_pin()) << "\n";
        std::ofstream(dir.path() / "root.pem") << test::test_pki().root.cert_pem;
    }

    // The environment for one worker. Its paths lie in the test's temp directory, apart from the
    // cache, which is passed in so that a test can put it on a small disk. Two workers given the
    // same cache also share identity and manifest paths, which is what a restart needs.
    test::ProcessOptions options(const fsys::path& cache) const {
        test::ProcessOptions o;
        o.env["CRVN_MANIFEST_PATH"] = (dir.path() / "etc" / "manifest.json").string();
        o.env["CRVN_IDENTITY_DIR"] = (dir.path() / "identity").string();
        o.env["CRVN_MACHINE_ID_FILE"] = (dir.path() / "machine-id").string();
        o.env["CRVN_RUNTIME_DIR"] = (dir.path() / "run").string();
        o.env["CRVN_CACHE_HOST_PATH"] = cache.string();
        o.env["HOME"] = (dir.path() / "home").string();
        o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
        o.env["CRVN_SELF_ENROLL_FILE"] = (dir.path() / "token").string();
        o.env["CRVN_CONTROLLER_URLS"] = fake.url();
        o.env["CRVN_ENGINE_RUNTIME"] = "process";
        // Neither socket is created by these tests, so the worker finds no container service
        // through them, whatever the host is running. The engine runtime is set to process to
        // match.
        o.env["DOCKER_HOST"] = "unix://" + (dir.path() / "no-docker.sock").string();
        o.env["CRVN_CONTAINERD_SOCKET"] = (dir.path() / "no-containerd.sock").string();
        o.env["SSL_CERT_FILE"] = (dir.path() / "root.pem").string();
        o.env["SSL_CERT_DIR"] = (dir.path() / "no-certs").string();
        // Puts the fake NVML library's directory on the dynamic loader's search path; the scenario
        // file named next describes a machine with no devices.
        o.env["LD_LIBRARY_PATH"] = fsys::path(CORVANE_FAKE_NVML_PATH).parent_path().string();
        o.env["CORVANE_FAKE_NVML_SCENARIO"] = (dir.path() / "nvml.json").string();
        // Settings that the surrounding shell or service could hand down to the worker. They are
        // mapped to no value so that the host's own setup can't change the outcome.
        for (const char* v : {"NODE_ID", "DISCOVERY_ENABLED", "CRVN_LOG", "CRVN_LOG_FORMAT", "NOTIFY_SOCKET", "HF_HOME",
                              "CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT",
                              "CRVN_HANDOVER_OLD_PID", "CRVN_DATA_GATEWAY", "CRVN_MODELS_SHARED_PATH"})
            o.env[v] = std::nullopt;
        return o;
    }

    // A connection that sends the stage command and closes after its answer.
    static test::WsScript stage_script(const bj::object& payload, std::string_view id,
                                       std::vector<WsStep> before_answer = {}) {
        // The command is sent only after the worker has registered. Extra steps go between command
        // and answer, because the worker may need something, such as a renewed grant, before it
        // can answer at all; placed after the wait they would never be reached.
        test::WsScript script;
        script.steps = {WsStep::await_text_containing(R"("worker:register")"),
                        WsStep::text(command("cmd:stage_resources", id, payload))};
        for (auto& s : before_answer) script.steps.push_back(std::move(s));
        script.steps.push_back(WsStep::await_text_containing(fmt::format(R"("requestId":"{}")", id)));
        // The answer is in; anything the worker sends meanwhile is kept.
        script.steps.push_back(WsStep::sleep(200ms));
        script.steps.push_back(WsStep::close(1000, "done"));
        return script;
    }

    // Waits until connection `index` has run its script.
    bool wait_connection_done(std::size_t index) const {
        // The size is tested before the index is used, since the connection may not exist yet.
        // Indexes count from 0 in order of connecting, so a worker that reconnects or is restarted
        // gets the next one.
        return fake.wait_ws([index](const auto& seen) { return seen.size() > index && seen[index].ended; });
    }

    // Ends the worker with SIGTERM and expects a clean exit with code 0. On failure the last 4000
    // bytes of its error output are shown: with 4100 bytes the text starts at 100, and shorter
    // output is shown whole.
    static void stop(test::Child& child) {
        child.signal(SIGTERM);
        const auto r = child.wait(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    }

    fsys::path repo(const fsys::path& cache) const { return cache / "hub" / kFolder; }
    // Where an unfinished download is kept: beside the published repositories, by folder and
    // revision. Tests watch it to see progress, and to see whether it was removed or kept.
    fsys::path staging(const fsys::path& cache) const { return cache / "hub" / ".staging-tmp" / kFolder / kRev; }

    test::TempDir dir;
    FakeController fake{FakeController::standard_options()};
};

// Counts requests by exact target, percent-encoding included. Refused and stalled requests count
// as well, not just those that delivered a file.
std::size_t requests_for(const test::RangeServer& server, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        if (r.target == target) ++n;
    return n;
}

TEST_F(PlanDaemon, PeersUpstreamAndOneGrantRenewal) {
    test::RangeServer peer_a;
    test::RangeServer peer_b;
    test::RangeServer tls_upstream({.tls = true});
    std::vector<PlannedFile> files;
    for (int i = 0; i < 4; ++i) {
        // Each file has its own length and its own letter, so a swapped or cut file can't pass for
        // another one.
        files.push_back({fmt::format("a{}.bin", i), std::string(150000 + i, static_cast<char>('a' + i)), {}});
        // Registered in the form in which the worker asks for it: a dot becomes %2E. For the
        // second peer a space becomes %20, while the slash between directory and file stays as it
        // is.
        peer_a.add_file(fmt::format("/p/a{}%2Ebin", i), files.back().content);
        files.back().sources.push_back(peer(peer_a, "GRANT-A", "node-a"));
    }
    for (int i = 0; i < 2; ++i) {
        files.push_back({fmt::format("sub dir/b{}.bin", i), std::string(120000 + i, static_cast<char>('k' + i)), {}});
        peer_b.add_file(fmt::format("/p/sub%20dir/b{}%2Ebin", i), files.back().content);
        files.back().sources.push_back(peer(peer_b, "GRANT-B", "node-b"));
    }
    files.push_back({"config.json", R"({"model":"x"})", {upstream(tls_upstream, "/org/model/config.json")}});
    tls_upstream.add_file("/org/model/config.json", files.back().content);
    // Transfers last long enough to overlap; peer A takes only the renewed grant.
    for (auto* s : {&peer_a, &peer_b}) s->set_rate(1 << 20);
    // The plan hands out GRANT-A, which this server now refuses, so files from peer A can't be
    // fetched until the controller has been asked for a new grant.
    peer_a.require_authorization("Bearer GRANT-A2");

    // Answers the worker's renewal request. The id that pairs the two messages travels inside the
    // payload and is copied from the request; the envelope's own requestId is left empty.
    auto reply = [](const std::string& frame) {
        const auto request = bj::parse(frame).as_object().at("payload").as_object();
        return command("cmd:transfer_grant_refresh_response", "",
                       bj::object{{"requestId", request.at("requestId")}, {"grant", "GRANT-A2"}});
    };
    fake.script_ws(stage_script(plan_payload(files, "op-e2e"), "stage-1",
                                {WsStep::reply_to(R"("worker:transfer_grant_refresh_request")", reply)}));
    const fsys::path cache = dir.path() / "cache";
    test::Child child(test::isolated_worker_argv({"run"}), options(cache));
    ASSERT_TRUE(wait_connection_done(0));
    // Copied out before the worker is stopped, so what follows works on what the connection saw up
    // to its close.
    const auto all = messages(fake.ws_connections().front());
    stop(child);

    const auto response = response_to(all, "stage-1");
    ASSERT_TRUE(response);
    EXPECT_EQ(bj::serialize(*response), R"({"requestId":"stage-1","success":true,"data":{"staged":true}})");
    const auto refreshes = of_type(all, "worker:transfer_grant_refresh_request");
    // Four files depend on the refused grant, yet one renewal has to do for them all. A request
    // per file would give up to four here, and the script answers just one.
    ASSERT_EQ(refreshes.size(), 1u);
    const auto& refresh = refreshes.front();
    EXPECT_EQ(refresh.at("sourceNodeId"), "node-a");
    EXPECT_EQ(refresh.at("kind"), "models");
    EXPECT_EQ(refresh.at("hfRepo"), "org/model");
    EXPECT_EQ(refresh.at("revision"), kRev.c_str());

    // Every request of A that got bytes carried the renewed grant.
    for (const auto& r : peer_a.requests()) {
        const auto auth = r.header("authorization");
        EXPECT_TRUE(auth == "Bearer GRANT-A" || auth == "Bearer GRANT-A2") << r.target;
    }
    for (int i = 0; i < 4; ++i) {
        std::size_t renewed = 0;
        for (const auto& r : peer_a.requests())
            if (r.target == fmt::format("/p/a{}%2Ebin", i) && r.header("authorization") == "Bearer GRANT-A2") ++renewed;
        // At least one, not exactly one, because the number of requests used for a file isn't
        // fixed by this test.
        EXPECT_GE(renewed, 1u) << i;
    }
    // The upstream is another host, and a peer's grant must not be sent to it.
    EXPECT_EQ(tls_upstream.requests().front().header("authorization"), std::nullopt);
    // The plan allows 8 connections in total, but a single server must not see more than 3 at
    // once.
    for (auto* s : {&peer_a, &peer_b, &tls_upstream}) EXPECT_LE(s->max_concurrent_requests(), 3u);

    const fsys::path snapshot = repo(cache) / "snapshots" / kRev;
    for (const auto& f : files) EXPECT_EQ(test::read_text(snapshot / f.path), f.content) << f.path;
    EXPECT_EQ(test::read_text(repo(cache) / "refs" / "main"), kRev);
    const auto lock = bj::parse(test::read_text(repo(cache).string() + ".crvn.lock")).as_object();
    // The lock has one source for the whole repository. It reads "peer" here even though
    // config.json came from the upstream.
    EXPECT_EQ(lock.at("source"), "peer");
    EXPECT_EQ(lock.at("revision"), kRev.c_str());
    EXPECT_FALSE(fsys::exists(staging(cache)));
}

TEST_F(PlanDaemon, AWorkerKilledMidStageResumesAndPublishesWhenStagedAgain) {
    test::RangeServer fast;
    test::RangeServer slow;
    std::vector<PlannedFile> files;
    for (int i = 0; i < 2; ++i) {
        files.push_back({fmt::format("done{}.bin", i), std::string(100000, static_cast<char>('0' + i)), {}});
        fast.add_file(fmt::format("/done{}.bin", i), files.back().content);
        files.back().sources.push_back(upstream(fast, fmt::format("/done{}.bin", i)));
    }
    for (int i = 0; i < 2; ++i) {
        files.push_back({fmt::format("slow{}.bin", i), std::string(200000, static_cast<char>('s' + i)), {}});
        const std::string path = fmt::format("/slow{}.bin", i);
        slow.add_file(path, files.back().content);
        // The first request of each gets its head, then nothing more.
        slow.push(path, {.stall_after_head = true});
        files.back().sources.push_back(upstream(slow, path));
    }
    const auto payload = plan_payload(files, "op-kill");
    // One script per connection, used in order. The first worker is killed before it can answer
    // stage-1; the second connects anew and gets stage-2 with the same payload, which is why it
    // finds the earlier staging directory.
    fake.script_ws(stage_script(payload, "stage-1"));
    fake.script_ws(stage_script(payload, "stage-2"));
    const fsys::path cache = dir.path() / "cache";
    {
        test::Child child(test::isolated_worker_argv({"run"}), options(cache));
        // Two finished in staging, two in flight.
        for (int i = 0; i < 6000; ++i) {
            bool ready = slow.stalled() == 2;
            for (int k = 0; k < 2 && ready; ++k) {
                std::error_code ec;
                ready = fsys::file_size(staging(cache) / fmt::format("done{}.bin", k), ec) == 100000 && !ec;
            }
            if (ready) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(slow.stalled(), 2u);
        // SIGKILL can't be caught, so the worker gets no chance to tidy up or save its state; what
        // the next one finds is just what was already on disk. Waiting for the end keeps two
        // workers from using the cache at once.
        child.signal(SIGKILL);
        child.wait(30s);
    }
    // Released only after the kill, so the held responses can't complete the first worker's
    // downloads.
    slow.release_stalls();
    EXPECT_FALSE(fsys::exists(repo(cache) / "snapshots"));

    test::Child again(test::isolated_worker_argv({"run"}), options(cache));
    ASSERT_TRUE(wait_connection_done(1));
    const auto all = messages(fake.ws_connections()[1]);
    stop(again);
    const auto response = response_to(all, "stage-2");
    ASSERT_TRUE(response);
    EXPECT_EQ(bj::serialize(response->at("data")), R"({"staged":true})") << bj::serialize(*response);
    for (int k = 0; k < 2; ++k) {
        // Still one request after two runs, so the second worker kept the finished files. The slow
        // ones show two: the request that hung and the one that succeeded.
        EXPECT_EQ(requests_for(fast, fmt::format("/done{}.bin", k)), 1u) << "finished files are only rehashed";
        EXPECT_EQ(requests_for(slow, fmt::format("/slow{}.bin", k)), 2u);
    }
    const fsys::path snapshot = repo(cache) / "snapshots" / kRev;
    for (const auto& f : files) EXPECT_EQ(test::read_text(snapshot / f.path), f.content) << f.path;
}

TEST_F(PlanDaemon, DisksTooSmallBeforeAndDuringTheTransfer) {
    cache::test::SmallTmpfs disk(160);
    CORVANE_REQUIRE_TMPFS(disk);
    test::RangeServer server;
    const std::string big(24 << 20, 'B');
    server.add_file("/big.bin", big);
    server.add_file("/big2.bin", big);

    // More than the disk can take: refused before any request.
    std::vector<PlannedFile> huge = {{"huge.bin", std::string(), {upstream(server, "/big.bin")}}};
    auto too_big = plan_payload(huge, "op-full");
    // The plan is edited after it is built, because a file of this size can't be held in memory. 1
    // << 40 is 1099511627776, the number quoted in the refusal, and the constant is unsigned long
    // long since the shift would overflow an int. The digest is replaced as well, to be that of
    // the content the server really has.
    too_big.at("sourcePlan").at("files").as_array()[0].as_object()["sizeBytes"] = 1ull << 40;
    too_big.at("sourcePlan").at("files").as_array()[0].as_object()["integrity"] =
        bj::object{{"algorithm", "sha256"}, {"digest", sha256_hex(big)}};
    fake.script_ws(stage_script(too_big, "stage-full"));

    // Room at the start; another process then fills the disk while a slow
    // transfer runs.
    std::vector<PlannedFile> fits = {{"big.bin", big, {upstream(server, "/big.bin")}},
                                     {"big2.bin", big, {upstream(server, "/big2.bin")}}};
    server.set_rate(8 << 20);
    // Queued second, so it runs on the connection the worker opens after the refused one has
    // closed. The same worker thus has to stay usable after a refusal.
    fake.script_ws(stage_script(plan_payload(fits, "op-filled"), "stage-filled"));

    const fsys::path cache = disk.path() / "cache";
    fsys::create_directories(cache);
    test::Child child(test::isolated_worker_argv({"run"}), options(cache));
    ASSERT_TRUE(wait_connection_done(0));
    const auto refused = response_to(messages(fake.ws_connections()[0]), "stage-full");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("success"), false);
    const std::string refusal(refused->at("error").as_string());
    EXPECT_TRUE(
        refusal.starts_with("Model \"org/model\" immutable source plan failed: not enough usable disk space on "))
        << refusal;
    EXPECT_NE(refusal.find("the transfer needs 1099511627776 bytes and Corvane must leave 100 MiB free"),
              std::string::npos)
        << refusal;
    // The refusal comes from the planned size alone; no byte was asked for. The loop below then
    // takes the first request as the sign that the second stage has started.
    EXPECT_EQ(server.request_count(), 0u);

    // Fill the disk once the transfer has begun.
    for (int i = 0; i < 6000 && server.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    {
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(disk.path().c_str(), &vfs), 0);
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        const std::string block(1 << 20, 'F');
        // Writes 1 MiB blocks until one fails, which leaves the disk full. The file is closed at
        // the end of the block but not removed, so the space stays taken while the worker goes on.
        while (filler.write(block.data(), block.size())) {
        }
    }
    ASSERT_TRUE(wait_connection_done(1));
    const auto failed = response_to(messages(fake.ws_connections()[1]), "stage-filled");
    stop(child);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->at("success"), false);
    const std::string why(failed->at("error").as_string());
    EXPECT_TRUE(why.starts_with("Model \"org/model\" immutable source plan failed: all assigned sources failed for "))
        << why;
    // Which step runs out of space depends on how far the transfer had come when the disk filled,
    // so any of the three is accepted.
    EXPECT_TRUE(why.find("write") != std::string::npos || why.find("preallocate") != std::string::npos ||
                why.find("create destination file") != std::string::npos)
        << why;
    // A failed stage must leave nothing that looks like a finished model: no snapshots directory,
    // and the partial data confined to staging.
    EXPECT_FALSE(fsys::exists(repo(cache) / "snapshots"));
    EXPECT_TRUE(fsys::is_directory(staging(cache))) << "staging stays for the next attempt";
}

}  // namespace
}  // namespace corvane
