// The self-update handover end to end: two real workers and the fake
// controller (tests/fixtures/handover_rig.h tells the surroundings).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures/gateway_support.h"
#include "fixtures/handover_rig.h"
#include "fixtures/tls_client.h"
#include "handover/record.h"

namespace corvane::selfupdate_e2e {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using handover::HandoverState;
using test::poll_until;
using test::process_running;

std::optional<bj::object> parse_object(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    bj::error_code ec;
    auto v = bj::parse(*text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

// Each case in a rig of its own; the helpers turn a missing or failed
// answer into a test failure.
class SelfUpdate : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::HandoverRig::unavailable()) GTEST_SKIP() << *why;
        rig_.emplace();
    }
    void TearDown() override { rig_.reset(); }

    // The data object of a successful command response.
    bj::object answer(std::size_t connection, const std::string& id, std::string_view type, std::string_view payload) {
        auto response = parse_object(rig_->command(connection, id, type, payload));
        if (!response) {
            ADD_FAILURE() << type << " " << id << ": no answer on connection " << connection << "\n"
                          << rig_->log_tail();
            return {};
        }
        if (!response->at("success").as_bool()) {
            ADD_FAILURE() << type << " " << id << ": " << bj::serialize(*response) << "\n" << rig_->log_tail();
            return {};
        }
        return response->at("data").as_object();
    }

    // The old generation with its gateway on A, updated; the replacement
    // registered with B and the old session ended. The generation and the
    // replacement's pid; an empty generation after a failure.
    std::pair<std::string, pid_t> prepared_handover(std::size_t barriers_kept = 0) {
        rig_->start_old(true, barriers_kept);
        if (!rig_->registration(0) ||
            !rig_->old().wait_for_stderr("data gateway listening on https://0.0.0.0", test::kHandoverWait) ||
            !rig_->gateway_routes(rig_->port_a())) {
            ADD_FAILURE() << "the old generation did not come up\n" << rig_->log_tail();
            return {};
        }
        const auto reply = answer(0, "u1", "cmd:host_update", rig_->update_payload(rig_->new_bytes()));
        if (!reply.contains("generation") || !reply.at("generation").is_string()) return {};
        const std::string generation(reply.at("generation").as_string());
        if (!rig_->registration(1) || !rig_->connection_ended(0)) {
            ADD_FAILURE() << "the replacement did not take over the controller link\n" << rig_->log_tail();
            return {};
        }
        const auto r = rig_->record();
        if (!r || !r->replacement_pid) {
            ADD_FAILURE() << "no claimed record";
            return {};
        }
        return {generation, static_cast<pid_t>(*r->replacement_pid)};
    }

    std::string generation_payload(const std::string& generation) const {
        return fmt::format(R"({{"generation":"{}"}})", generation);
    }

    std::optional<test::HandoverRig> rig_;
};

// Both events, in order, and the chunked answer's end.
bool stream_completed(const std::string& received) {
    const auto first = received.find("data: 1\n\n");
    const auto second = received.find("data: 2\n\n");
    return first != std::string::npos && second != std::string::npos && first < second &&
           received.ends_with("\r\n0\r\n\r\n");
}

bool is_generation(const bj::value& v) {
    if (!v.is_string() || v.get_string().size() != 32) return false;
    for (char c : v.get_string())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The main road: update, replacement, yield, drain, commit, complete; then
// the node's worker hands back to the first port with the next update.
TEST_F(SelfUpdate, HandoverWithTheGatewayRunsToCompletion) {
    auto& rig = *rig_;
    const auto a = rig.port_a();
    const auto b = rig.port_b();
    rig.start_old(true);
    ASSERT_TRUE(rig.registration(0)) << rig.log_tail();
    ASSERT_TRUE(rig.old().wait_for_stderr("data gateway listening on https://0.0.0.0", test::kHandoverWait))
        << rig.log_tail();
    ASSERT_EQ(rig.registered_data_port(0), a);
    ASSERT_TRUE(rig.gateway_routes(a)) << rig.log_tail();
    // Before any update: no record, and this worker holds the lock.
    const auto before = answer(0, "st0", "cmd:handover_status", "{}");
    EXPECT_TRUE(before.contains("handover") && before.at("handover").is_null()) << bj::serialize(before);
    EXPECT_EQ(before.if_contains("ownsKernelLock") ? *before.if_contains("ownsKernelLock") : bj::value(), true);

    const auto reply = answer(0, "u1", "cmd:host_update", rig.update_payload(rig.new_bytes()));
    ASSERT_TRUE(reply.contains("generation") && is_generation(reply.at("generation"))) << bj::serialize(reply);
    const std::string generation(reply.at("generation").as_string());
    EXPECT_EQ(bj::serialize(reply), fmt::format(R"({{"ok":true,"handover":true,"version":"{}","generation":"{}",)"
                                                R"("gatewayPort":{}}})",
                                                rig.build(), generation, b));
    const auto fresh = rig.marker();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->state, "fresh");
    EXPECT_EQ(fresh->version, rig.build());
    EXPECT_EQ(rig.file_digest(rig.exe()), test::HandoverRig::digest(rig.new_bytes()));
    EXPECT_EQ(rig.file_digest(rig.backup()), test::HandoverRig::digest(rig.old_bytes()));

    // The replacement claims, binds B, says it is ready and registers with B;
    // the old session ends.
    ASSERT_TRUE(rig.registration(1)) << rig.log_tail();
    EXPECT_EQ(rig.registered_data_port(1), b);
    const auto ready = rig.record();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->state, HandoverState::ReplacementReady);
    EXPECT_EQ(ready->generation, generation);
    EXPECT_EQ(ready->old_pid, static_cast<std::uint32_t>(rig.old().pid()));
    EXPECT_EQ(ready->gateway_port, b);
    EXPECT_EQ(ready->old_gateway_port, a);
    ASSERT_TRUE(ready->replacement_pid);
    const pid_t replacement = static_cast<pid_t>(*ready->replacement_pid);
    EXPECT_EQ(test::read_text(rig.runtime() / "worker-handover.claim"), fmt::format("{}\n", replacement));
    EXPECT_TRUE(rig.connection_ended(0)) << rig.log_tail();
    EXPECT_TRUE(rig.old().wait_for_stderr("health endpoint yielded to handover replacement", test::kHandoverWait))
        << rig.log_tail();

    // The status: four keys; the lock is the old generation's still.
    const auto status = answer(1, "st1", "cmd:handover_status", "{}");
    {
        std::vector<std::string> keys;
        for (const auto& member : status) keys.emplace_back(member.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"handover", "systemdHandover", "localActiveStreams", "ownsKernelLock"}));
        ASSERT_TRUE(status.contains("handover") && status.at("handover").is_object()) << bj::serialize(status);
        EXPECT_EQ(status.at("ownsKernelLock"), false);
        EXPECT_EQ(bj::serialize(status.at("systemdHandover")),
                  R"({"required":true,"ready":true,"detail":"systemd notification socket is available for )"
                  R"(acknowledged MainPID transfer"})");
        const auto& summary = status.at("handover").as_object();
        EXPECT_EQ(summary.at("generation"), generation.c_str());
        EXPECT_EQ(summary.at("state"), "replacement_ready");
        EXPECT_EQ(summary.at("replacementPid").to_number<pid_t>(), replacement);
        EXPECT_EQ(summary.at("gatewayPort").to_number<std::uint16_t>(), b);
        EXPECT_EQ(summary.at("oldGatewayPort").to_number<std::uint16_t>(), a);
    }

    // Both gateways serve; a stream runs through A.
    EXPECT_TRUE(rig.gateway_routes(b)) << rig.log_tail();
    auto stream = rig.open_stream(a);
    ASSERT_TRUE(stream) << rig.log_tail();

    // The controller authorises the drain: A takes no new streams while the
    // running one goes on, and the record counts it.
    const auto drained = answer(1, "d1", "cmd:handover_drain", generation_payload(generation));
    EXPECT_EQ(bj::serialize(drained), fmt::format(R"({{"ok":true,"generation":"{}"}})", generation));
    ASSERT_TRUE(rig.record_reaches(HandoverState::Draining)) << rig.log_tail();
    EXPECT_EQ(rig.record()->active_streams, 1u);
    {
        test::TlsClient refused(a);
        ASSERT_TRUE(refused.handshake_ok());
        refused.send(rig.engine_request("GET", "/v1/models"));
        refused.wait_closed();
        EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503")) << refused.received();
        EXPECT_NE(
            refused.received().find(test::gateway_error_body("gateway generation is draining", "gateway_draining")),
            std::string::npos)
            << refused.received();
    }
    EXPECT_EQ(rig.gateway_status(b), "HTTP/1.1 200 OK");

    // The stream completes; the old generation commits, hands the main
    // process over and exits; the replacement takes the lock.
    rig.release_streams();
    EXPECT_TRUE(stream->wait_closed());
    EXPECT_TRUE(stream_completed(stream->received())) << stream->received();
    const auto exited = rig.old().wait_exit(test::kHandoverWait);
    ASSERT_TRUE(exited) << rig.log_tail();
    EXPECT_EQ(exited->exit_code, 0) << rig.log_tail();
    EXPECT_TRUE(process_running(replacement));
    const std::string main_pid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement);
    // Once from the old generation, once from the replacement with the lock.
    EXPECT_TRUE(rig.notified(main_pid, 2)) << fmt::format("{}", fmt::join(rig.notify_datagrams(), " | "));
    EXPECT_TRUE(rig.notified("BARRIER=1", 2)) << fmt::format("{}", fmt::join(rig.notify_datagrams(), " | "));

    ASSERT_TRUE(rig.record_reaches(HandoverState::Complete)) << rig.log_tail();
    const auto complete = rig.record();
    EXPECT_EQ(complete->token, "");
    EXPECT_EQ(complete->expires_at_ms, 0u);
    EXPECT_EQ(complete->replacement_pid, static_cast<std::uint32_t>(replacement));
    EXPECT_FALSE(fs::exists(rig.runtime() / "worker-handover.claim"));

    ASSERT_TRUE(poll_until([&] { return !rig.events(1, "worker:handover_complete").empty(); })) << rig.log_tail();
    const auto node_id = rig.node_id(1);
    ASSERT_TRUE(node_id);
    // A second event would come within the metric task's next rounds.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.events(1, "worker:handover_complete"),
              (std::vector<std::string>{fmt::format(R"({{"nodeId":"{}","generation":"{}","systemdBarrierFailures":0}})",
                                                    *node_id, generation)}));
    EXPECT_TRUE(rig.events(1, "worker:handover_metric").empty());
    const auto owner = answer(1, "st2", "cmd:handover_status", "{}");
    EXPECT_EQ(owner.at("ownsKernelLock"), true) << bj::serialize(owner);
    // The replacement's model-transfer listener binds once the old one has let go.
    EXPECT_TRUE(poll_until([&, n = 0]() mutable {
        const auto data = answer(1, fmt::format("mt{}", ++n), "cmd:model_transfer_status", "{}");
        if (data.contains("state") && data.at("state") == "ready") return true;
        std::this_thread::sleep_for(500ms);
        return false;
    })) << rig.log_tail();

    // The node's worker now listens on B: the next update hands back to A.
    const std::string newer = rig.old_bytes() + "\n#handover-test-artifact-2\n";
    const auto second = answer(1, "u2", "cmd:host_update", rig.update_payload(newer));
    ASSERT_TRUE(second.contains("gatewayPort")) << bj::serialize(second);
    EXPECT_EQ(second.at("gatewayPort").to_number<std::uint16_t>(), a) << bj::serialize(second);
    EXPECT_EQ(rig.file_digest(rig.exe()), test::HandoverRig::digest(newer));
    EXPECT_EQ(rig.file_digest(rig.backup()), test::HandoverRig::digest(rig.new_bytes()));
    ASSERT_TRUE(rig.registration(2)) << rig.log_tail();
    EXPECT_EQ(rig.registered_data_port(2), a);
}

// A download that fails its checks changes nothing: the executable, the
// marker and the record stay as they were, and the worker goes on.
TEST_F(SelfUpdate, RefusedArtifactsLeaveEverythingUntouched) {
    auto& rig = *rig_;
    rig.start_old(true);
    ASSERT_TRUE(rig.registration(0)) << rig.log_tail();
    const std::string build = rig.build();
    const std::string older = "20000101000000" + build.substr(14);
    struct Case {
        const char* what;
        std::optional<std::string> comment;
        std::optional<std::string> signed_bytes;
        std::string extra;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"signature of other bytes", std::nullopt, rig.old_bytes(), "{}", "signature verification failed"},
        {"another release", "corvane-bench@" + build, std::nullopt, "{}",
         "signature is for corvane-bench, not corvane-worker"},
        {"an older build", "corvane-worker@" + older, std::nullopt, "{}",
         fmt::format("downgrade refused: signed corvane-worker build {} is older than {}", older, build)},
        {"another version asked for", std::nullopt, std::nullopt, fmt::format(R"({{"version":"{}"}})", older),
         fmt::format("signed worker build {} is not the requested {}", build, older)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto payload = rig.update_payload(rig.new_bytes(), c.comment, c.signed_bytes, c.extra);
        auto response = parse_object(rig.command(0, fmt::format("r{}", ++n), "cmd:host_update", payload));
        ASSERT_TRUE(response) << rig.log_tail();
        EXPECT_EQ(response->at("success"), false) << bj::serialize(*response);
        EXPECT_EQ(response->at("error"), c.error.c_str()) << bj::serialize(*response);
        EXPECT_EQ(rig.file_digest(rig.exe()), test::HandoverRig::digest(rig.old_bytes()));
        EXPECT_FALSE(fs::exists(rig.backup()));
        EXPECT_FALSE(rig.marker());
        EXPECT_FALSE(fs::exists(rig.runtime() / "worker-handover.json"));
    }
    EXPECT_TRUE(process_running(rig.old().pid()));
    EXPECT_FALSE(rig.connection_ended(0, 0ms));
}

// Without the data gateway there is nothing to hand over: the reply reaches
// the controller, then the process ends with status 0 for its supervisor to
// start the new executable.
TEST_F(SelfUpdate, WithoutTheGatewayTheWorkerRestarts) {
    auto& rig = *rig_;
    rig.start_old(false);
    ASSERT_TRUE(rig.registration(0)) << rig.log_tail();
    const auto reply = answer(0, "u1", "cmd:host_update", rig.update_payload(rig.new_bytes()));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(bj::serialize(reply),
              fmt::format(R"({{"ok":true,"handover":false,"restart":true,"version":"{}"}})", rig.build()));
    const auto exited = rig.old().wait_exit(test::kHandoverWait);
    ASSERT_TRUE(exited) << rig.log_tail();
    EXPECT_EQ(exited->exit_code, 0) << rig.log_tail();
    EXPECT_EQ(rig.file_digest(rig.exe()), test::HandoverRig::digest(rig.new_bytes()));
    EXPECT_EQ(rig.file_digest(rig.backup()), test::HandoverRig::digest(rig.old_bytes()));
    const auto fresh = rig.marker();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->state, "fresh");
    EXPECT_FALSE(fs::exists(rig.runtime() / "worker-handover.json"));
    // Nothing else was started: the unit's group empties with the process.
    EXPECT_TRUE(poll_until([&] { return rig.cgroup_pids().empty(); }, 10s));
}

// An operator abort before the drain: the old generation restores itself and
// serves again; once the controller finalises, the replacement drains and
// exits, and the old generation reports the aborted handover.
TEST_F(SelfUpdate, AbortResumesTheOldGenerationAndFinalizationEndsTheReplacement) {
    auto& rig = *rig_;
    const auto [generation, replacement] = prepared_handover();
    ASSERT_FALSE(generation.empty());
    const auto aborted = answer(1, "a1", "cmd:handover_abort", generation_payload(generation));
    EXPECT_EQ(bj::serialize(aborted), fmt::format(R"({{"ok":true,"generation":"{}","oldResuming":true}})", generation));

    ASSERT_TRUE(rig.record_reaches(HandoverState::OldResumed)) << rig.log_tail();
    EXPECT_EQ(rig.file_digest(rig.exe()), test::HandoverRig::digest(rig.old_bytes()));
    EXPECT_FALSE(fs::exists(rig.backup()));
    const auto rolled = rig.marker();
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled->state, "rolled_back");
    EXPECT_EQ(rolled->rollback_reason, "worker handover was aborted by the operator");
    // The old generation connects again and its gateway takes streams; the
    // replacement's session has ended, it waits for the finalisation.
    ASSERT_TRUE(rig.registration(2)) << rig.log_tail();
    EXPECT_EQ(rig.registered_data_port(2), rig.port_a());
    EXPECT_EQ(rig.gateway_status(rig.port_a()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(rig.connection_ended(1)) << rig.log_tail();
    EXPECT_TRUE(process_running(replacement));

    // Finalisation in the old generation: the replacement exits, the record
    // goes "aborted" and away, the outcome is reported.
    const auto finalized = answer(2, "f1", "cmd:handover_abort_finalize", generation_payload(generation));
    EXPECT_EQ(bj::serialize(finalized), fmt::format(R"({{"ok":true,"generation":"{}"}})", generation));
    EXPECT_TRUE(poll_until([&] { return !process_running(replacement); })) << rig.log_tail();
    EXPECT_TRUE(rig.record_gone()) << rig.log_tail();
    ASSERT_TRUE(poll_until([&] { return !rig.events(2, "worker:handover_complete").empty(); })) << rig.log_tail();
    const auto node_id = rig.node_id(2);
    ASSERT_TRUE(node_id);
    EXPECT_EQ(rig.events(2, "worker:handover_complete").front(),
              fmt::format(R"({{"nodeId":"{}","generation":"{}","aborted":true,"systemdBarrierFailures":0}})", *node_id,
                          generation));
    EXPECT_FALSE(fs::exists(rig.runtime() / "worker-handover.claim"));
    EXPECT_TRUE(process_running(rig.old().pid()));
    EXPECT_EQ(rig.gateway_status(rig.port_a()), "HTTP/1.1 200 OK");
}

// The replacement dies while the old gateway drains a stream: the old
// generation stops draining, restores itself and serves again.
TEST_F(SelfUpdate, ReplacementKilledDuringTheDrainRestoresTheOldGeneration) {
    auto& rig = *rig_;
    const auto [generation, replacement] = prepared_handover();
    ASSERT_FALSE(generation.empty());
    auto stream = rig.open_stream(rig.port_a());
    ASSERT_TRUE(stream) << rig.log_tail();
    answer(1, "d1", "cmd:handover_drain", generation_payload(generation));
    ASSERT_TRUE(rig.record_reaches(HandoverState::Draining)) << rig.log_tail();

    ASSERT_EQ(::kill(replacement, SIGKILL), 0);
    EXPECT_TRUE(rig.record_gone()) << rig.log_tail();
    EXPECT_FALSE(fs::exists(rig.runtime() / "worker-handover.claim"));
    EXPECT_EQ(rig.file_digest(rig.exe()), test::HandoverRig::digest(rig.old_bytes()));
    const auto rolled = rig.marker();
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled->state, "rolled_back");
    ASSERT_TRUE(rolled->rollback_reason);
    EXPECT_TRUE(rolled->rollback_reason->starts_with("replacement worker exited during inference drain: "))
        << *rolled->rollback_reason;
    // A takes new streams again beside the one still running; the old
    // generation reconnects.
    EXPECT_EQ(rig.gateway_status(rig.port_a()), "HTTP/1.1 200 OK") << rig.log_tail();
    ASSERT_TRUE(rig.registration(2)) << rig.log_tail();
    EXPECT_EQ(rig.registered_data_port(2), rig.port_a());
    rig.release_streams();
    EXPECT_TRUE(stream->wait_closed());
    EXPECT_TRUE(stream_completed(stream->received())) << stream->received();
    EXPECT_TRUE(process_running(rig.old().pid()));
}

// systemd leaves the first two barriers unanswered: the old generation counts
// each failure and tries again; the replacement reports each count, then the
// completed handover with the total.
TEST_F(SelfUpdate, UnacknowledgedBarriersAreCountedAndReported) {
    auto& rig = *rig_;
    const auto [generation, replacement] = prepared_handover(2);
    ASSERT_FALSE(generation.empty());
    answer(1, "d1", "cmd:handover_drain", generation_payload(generation));
    const auto exited = rig.old().wait_exit(test::kHandoverWait);
    ASSERT_TRUE(exited) << rig.log_tail();
    EXPECT_EQ(exited->exit_code, 0) << rig.log_tail();
    ASSERT_TRUE(rig.record_reaches(HandoverState::Complete)) << rig.log_tail();
    EXPECT_EQ(rig.record()->systemd_barrier_failures, 2u);
    ASSERT_TRUE(poll_until([&] { return !rig.events(1, "worker:handover_complete").empty(); })) << rig.log_tail();
    const auto node_id = rig.node_id(1);
    ASSERT_TRUE(node_id);
    const auto counted = [&](int count) {
        return fmt::format(R"({{"nodeId":"{}","generation":"{}","systemdBarrierFailures":{}}})", *node_id, generation,
                           count);
    };
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.events(1, "worker:handover_metric"), (std::vector<std::string>{counted(1), counted(2)}));
    EXPECT_EQ(rig.events(1, "worker:handover_complete"), (std::vector<std::string>{counted(2)}));
    // Three transfers from the old generation, then one from the replacement.
    const std::string main_pid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement);
    EXPECT_TRUE(rig.notified(main_pid, 4)) << fmt::format("{}", fmt::join(rig.notify_datagrams(), " | "));
}

}  // namespace
}  // namespace corvane::selfupdate_e2e
