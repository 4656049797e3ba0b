#include "identity/enroll.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/recording_clock.h"
#include "fixtures/test_pki.h"
#include "fs/file_io.h"
#include "identity/identity.h"
#include "tls/tls.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::EnrollEnv;
using test::FakeController;
using test::FakeResponse;
using test::RecordingClock;
using test::run;
using test::test_pki;
using test::token_for;

TEST(TokenEnrollment, SavesTheIssuedIdentity) {
    EnrollEnv e;
    FakeController fake(FakeController::standard_options());
    auto r = run(enroll_with_token(fake.url(), token_for(test_pki().root_pin())));
    ASSERT_TRUE(r) << r.error().to_string();
    auto id = identity_load(e.dir());
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(id->meta.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", fake.port()));
    EXPECT_EQ(id->meta.spki_pin, test_pki().root_pin());
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/enroll");
    EXPECT_TRUE(requests[0].body.starts_with(R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----)"));
    EXPECT_NE(requests[0].body.find(R"("token":")" + token_for(test_pki().root_pin()) + R"(","installation_id":")"),
              std::string::npos);
    EXPECT_NE(id->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

// An identity reply from the root's controller whose certificate is `certificate`.
std::string issued_body(const std::string& certificate) {
    const auto& pki = test_pki();
    boost::json::object o;
    o["worker_id"] = "w";
    o["org_id"] = "o";
    o["role"] = "r";
    o["certificate"] = certificate;
    o["ca"] = pki.root.cert_pem;
    o["spki_pin"] = pki.root_pin();
    o["not_after"] = "2031-01-01T00:00:00Z";
    return boost::json::serialize(o);
}

TEST(TokenEnrollment, RefusalsWriteNothing) {
    const auto& pki = test_pki();
    struct Case {
        const char* name;
        std::string reply_pin;
        std::string reply_ca;
        std::optional<FakeResponse> scripted;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"claimed pin differs", *tls::spki_pin_from_pem(pki.other_root.cert_pem), "", std::nullopt,
         "pin verification failed: controller returned a different CA than the enrollment pin"},
        {"CA PEM differs", "", pki.other_root.cert_pem, std::nullopt,
         "pin verification failed: returned CA PEM does not hash to the enrollment pin"},
        {"CA PEM without certificate", "", "not a pem", std::nullopt,
         "pin verification failed: returned CA PEM does not hash to the enrollment pin"},
        {"status 403", "", "", FakeResponse{403, "no such token"}, "enroll HTTP 403: no such token"},
        {"unreadable reply", "", "", FakeResponse{200, R"({"worker_id":"w"})"},
         "identity store: enroll response: missing field `org_id` at line 1 column 17 — body={\"worker_id\":\"w\"}"},
        {"certificate for another key", "", "", FakeResponse{200, issued_body(pki.leaf.cert_pem)},
         "identity store: issued certificate does not match key.pem"},
        {"certificate that is not one", "", "", FakeResponse{200, issued_body("no certificate here")},
         "identity store: issued certificate holds no X.509 certificate"},
    };
    for (const auto& c : cases) {
        EnrollEnv e;
        auto options = FakeController::standard_options();
        options.reply_spki_pin = c.reply_pin;
        options.reply_ca_pem = c.reply_ca;
        FakeController fake(options);
        if (c.scripted) fake.script("/enroll", *c.scripted);
        auto r = run(enroll_with_token(fake.url(), token_for(pki.root_pin())));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(e.dir())) << c.name;
    }
}

TEST(TokenEnrollment, BadInputsFailBeforeAnyTraffic) {
    EnrollEnv e;
    EXPECT_EQ(run(enroll_with_token("wss://127.0.0.1:1", "bad")).error().kind(), WorkerError::Kind::TokenMalformed);
    EXPECT_EQ(run(enroll_with_token("wss://:1", token_for(test_pki().root_pin()))).error().to_string(),
              "config: no host in wss://:1");
}

DiscoveredController discovered(const FakeController& fake, EnrollmentMode mode = EnrollmentMode::Approval) {
    return {"127.0.0.1", test_pki().root_pin(), std::nullopt, fake.port(), mode};
}

std::string pending_body(std::string status = "pending", std::string pin = test_pki().root_pin()) {
    return fmt::format(
        R"({{"request_id":"req-7","claim_secret":"s3","status":"{}","expires_at":"later","spki_pin":"{}"}})", status,
        pin);
}

TEST(LanEnrollment, ClaimLoopWaitsAndTakesTheIdentityFrom200) {
    EnrollEnv e;
    FakeController fake(FakeController::standard_options());
    fake.script("/enroll/discovery", FakeResponse{202, pending_body()});
    fake.script("/enroll/requests/req-7/claim", FakeResponse{202, R"({"status":"pending"})"});
    fake.script("/enroll/requests/req-7/claim", FakeResponse{202, R"({"status":"approved","reason":null})"});
    RecordingClock clock;
    auto r = run(enroll_via_discovery(discovered(fake), "lab", {"host", "Host", "1x GPU"}, clock));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[0].body.find(R"("cluster":"lab","installation_id":")"), std::string::npos);
    EXPECT_NE(requests[0].body.find(R"("metadata":{"hostname":"host","display_name":"Host","gpu_summary":"1x GPU"}})"),
              std::string::npos);
    EXPECT_EQ(requests[1].body, R"({"claim_secret":"s3"})");
    EXPECT_TRUE(identity_load(e.dir()).has_value());
}

TEST(LanEnrollment, Outcomes) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, FakeResponse>> script;
        EnrollmentMode mode;
        std::string error;  // empty: enrolled
    };
    const std::string claim = "/enroll/requests/req-7/claim";
    const std::vector<Case> cases = {
        {"disabled", {}, EnrollmentMode::Disabled, "enroll HTTP 403: controller discovery enrollment is disabled"},
        {"ip blocked",
         {{"/enroll/discovery", FakeResponse{403, R"({"error":{"code":"discovery_ip_blocked"}})"}}},
         EnrollmentMode::Approval,
         "tokenless enrollment refused; an explicit enrollment token is required: this source IP was rejected by the "
         "controller"},
        {"other 403",
         {{"/enroll/discovery", FakeResponse{403, R"({"error":{"code":"nope"}})"}}},
         EnrollmentMode::Approval,
         R"(enroll HTTP 403: {"error":{"code":"nope"}})"},
        {"pending says approved",
         {{"/enroll/discovery", FakeResponse{202, pending_body("approved")}}},
         EnrollmentMode::Approval,
         "pin verification failed: pending enrollment response changed the discovery CA pin"},
        {"rejected without reason",
         {{"/enroll/discovery", FakeResponse{202, pending_body()}},
          {claim, FakeResponse{202, R"({"status":"rejected"})"}}},
         EnrollmentMode::Approval,
         "tokenless enrollment refused; an explicit enrollment token is required: rejected"},
        {"expired with reason",
         {{"/enroll/discovery", FakeResponse{202, pending_body()}},
          {claim, FakeResponse{202, R"({"status":"expired","reason":"too late"})"}}},
         EnrollmentMode::Approval,
         "enroll HTTP 403: too late"},
        {"unknown status",
         {{"/enroll/discovery", FakeResponse{202, pending_body()}}, {claim, FakeResponse{202, R"({"status":"odd"})"}}},
         EnrollmentMode::Approval,
         "identity store: unknown enrollment claim status: odd"},
        {"claim 201",
         {{"/enroll/discovery", FakeResponse{202, pending_body()}}, {claim, FakeResponse{201, "x"}}},
         EnrollmentMode::Approval,
         "enroll HTTP 201: x"},
    };
    for (const auto& c : cases) {
        EnrollEnv e;
        FakeController fake(FakeController::standard_options());
        for (const auto& [path, response] : c.script) fake.script(path, response);
        RecordingClock clock;
        auto r = run(enroll_via_discovery(discovered(fake, c.mode), "lab", {}, clock));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(e.dir() / "identity.json")) << c.name;
        if (c.mode == EnrollmentMode::Disabled) {
            EXPECT_TRUE(fake.requests().empty());
        }
    }
}

TEST(LanEnrollment, ReplyPinChecks) {
    const auto& pki = test_pki();
    EXPECT_EQ(check_discovery_reply("{}", pki.root_pin()).error().kind(), WorkerError::Kind::IdentityStore);
    const auto body = [&](const std::string& pin, const std::string& ca) {
        return fmt::format(
            R"({{"worker_id":"w","org_id":"o","role":"r","certificate":"c","ca":{},"spki_pin":"{}","not_after":"n"}})",
            boost::json::serialize(boost::json::value(ca)), pin);
    };
    EXPECT_TRUE(check_discovery_reply(body(pki.root_pin(), pki.root.cert_pem), pki.root_pin()));
    EXPECT_EQ(check_discovery_reply(body("x", pki.root.cert_pem), pki.root_pin()).error().to_string(),
              "pin verification failed: controller returned a different CA than the discovery pin");
    EXPECT_EQ(check_discovery_reply(body(pki.root_pin(), pki.other_root.cert_pem), pki.root_pin()).error().to_string(),
              "pin verification failed: returned CA PEM does not hash to the discovery pin");
}

}  // namespace
}  // namespace corvane
