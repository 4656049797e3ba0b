#include "identity/renewal.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/recording_clock.h"
#include "fixtures/test_pki.h"
#include "fs/file_io.h"
#include "identity/enroll.h"
#include "identity/identity.h"
#include "rt/task.h"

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

TEST(Renewal, ParseNotAfterTable) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> secs;
    };
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2031-01-01T00:00:00Z", 1924992000},
        {"2031-01-01T00:00:00.999Z", 1924992000},
        {"2000-02-29T12:00:00Z", 951825600},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2031-01-01T00:00:00.99Z", std::nullopt},
        {"2031-01-01 00:00:00Z", std::nullopt},
        {"2031-01-01T24:00:00Z", std::nullopt},
        {"2031-13-01T00:00:00Z", std::nullopt},
        {"2031-04-31T00:00:00Z", std::nullopt},
        {"2031-01-01T00:60:00Z", std::nullopt},
        {"2031-01-01T00:00:00", std::nullopt},
        {"2031-01-01T00:00:00+0", std::nullopt},
        {"2031-01-01T00:00:00,000Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_not_after(c.text), c.secs) << c.text;
}

TEST(Renewal, RetryDelaysAndFailureClasses) {
    std::vector<std::int64_t> delays;
    for (std::uint32_t n = 1; n <= 8; ++n) delays.push_back(renewal_retry_delay(n).count());
    EXPECT_EQ(delays, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 600, 600, 600}));
    EXPECT_TRUE(is_transient_renewal_failure(WorkerError::enroll_http(503, "")));
    EXPECT_TRUE(is_transient_renewal_failure(WorkerError::enroll_http(408, "")));
    EXPECT_TRUE(is_transient_renewal_failure(WorkerError::enroll_http(429, "")));
    EXPECT_TRUE(is_transient_renewal_failure(WorkerError::tls("x")));
    EXPECT_FALSE(is_transient_renewal_failure(WorkerError::enroll_http(401, "")));
    EXPECT_FALSE(is_transient_renewal_failure(WorkerError::identity_store("x")));
}

// An enrolled node talking to `fake`.
void enroll(const FakeController& fake) {
    auto r = run(enroll_with_token(fake.url(), token_for(test_pki().root_pin())));
    ASSERT_TRUE(r) << r.error().to_string();
}

TEST(Renewal, RenewOnceOverMutualTlsKeepsTheKey) {
    EnrollEnv e;
    FakeController fake(FakeController::standard_options());
    enroll(fake);
    const auto key_before = *fs::read_file(e.dir() / "key.pem");
    const auto cert_before = *fs::read_file(e.dir() / "cert.pem");
    auto renewed = run(renew_once(e.dir()));
    ASSERT_TRUE(renewed) << renewed.error().to_string();
    EXPECT_EQ(renewed->not_after, "2032-02-02T00:00:00.000Z");
    EXPECT_NE(renewed->certificate, cert_before);
    EXPECT_EQ(test::public_key_of(renewed->certificate), test::public_key_of(cert_before));
    EXPECT_TRUE(fake.requests().back().client_verified);
    EXPECT_EQ(*fs::read_file(e.dir() / "key.pem"), key_before);
}

std::string renew_body(const std::string& certificate) {
    boost::json::object o;
    o["certificate"] = certificate;
    o["not_after"] = "2032-02-02T00:00:00.000Z";
    return boost::json::serialize(o);
}

// A reply whose certificate cannot be stored beside key.pem is a refusal, not
// something to retry or to write.
TEST(Renewal, CertificatesThatCannotServeTheKeyAreRefused) {
    const auto& pki = test_pki();
    struct Case {
        const char* name;
        std::string certificate;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"certificate of another key", pki.leaf.cert_pem,
         "identity store: renew response: certificate does not match key.pem"},
        {"no certificate", "not a certificate",
         "identity store: renew response: certificate holds no X.509 certificate"},
        {"chain with a block that is not a certificate",
         pki.leaf.cert_pem + "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n",
         "identity store: renew response: certificate holds a block that is not an X.509 certificate"},
    };
    for (const auto& c : cases) {
        EnrollEnv e;
        FakeController fake(FakeController::standard_options());
        enroll(fake);
        fake.script("/renew", FakeResponse{200, renew_body(c.certificate)});
        auto r = run(renew_once(e.dir()));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        EXPECT_FALSE(is_transient_renewal_failure(r.error())) << c.name;
    }
}

TEST(Renewal, UnusableIdentityFiles) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"EC key only", "key.pem", "-----BEGIN EC PRIVATE KEY-----\naGk=\n-----END EC PRIVATE KEY-----\n",
         "identity store: persisted key not PKCS#8"},
        {"CA without certificate", "ca.pem", "nothing here", "identity store: persisted CA has no SPKI"},
    };
    for (const auto& c : cases) {
        EnrollEnv e;
        FakeController fake(FakeController::standard_options());
        enroll(fake);
        ASSERT_TRUE(fs::atomic_write(e.dir() / c.file, c.content));
        auto r = run(renew_once(e.dir()));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
}

struct Watchdog {
    RecordingClock clock;
    std::atomic<int> exit_status{-1};
    std::optional<rt::JoinHandle<void>> task;

    Watchdog(const std::filesystem::path& dir, std::size_t park_after) : clock(park_after, 1'700'000'000'000) {
        RenewalHooks hooks{&clock, [this](int status) { exit_status = status; }, {}};
        task.emplace(rt::spawn(test::test_runtime().executor(), renewal_watchdog(dir, std::move(hooks))));
    }
    bool ended() { return task->is_finished(); }
};

template <class Pred>
bool becomes_true(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(RenewalWatchdog, TransientFailuresBackOffThenPersistOnlyCertAndExpiry) {
    EnrollEnv e;
    FakeController fake(FakeController::standard_options());
    enroll(fake);
    const auto key_before = *fs::read_file(e.dir() / "key.pem");
    const auto cert_before = *fs::read_file(e.dir() / "cert.pem");
    const auto meta_before = *decode_identity_meta(*fs::read_file(e.dir() / "identity.json"));
    for (int i = 0; i < 3; ++i) fake.script("/renew", FakeResponse{503, "busy"});

    Watchdog w(e.dir(), 4);
    ASSERT_TRUE(becomes_true([&] { return w.clock.sleeps().size() == 5; }));
    const auto sleeps = w.clock.sleeps();
    // 2031-01-01 is 1924992000; the clock says 1700000000.
    EXPECT_EQ(sleeps[0], std::chrono::seconds((1924992000 - 1700000000) * 2 / 3));
    EXPECT_EQ(std::vector<std::chrono::seconds>(sleeps.begin() + 1, sleeps.begin() + 4),
              (std::vector<std::chrono::seconds>{30s, 60s, 120s}));
    // The next cycle waits two thirds of the renewed certificate's life.
    EXPECT_EQ(sleeps[4], std::chrono::seconds((*parse_not_after("2032-02-02T00:00:00.000Z") - 1700000000) * 2 / 3));
    w.task->abort();
    EXPECT_EQ(w.exit_status, -1);

    EXPECT_EQ(*fs::read_file(e.dir() / "key.pem"), key_before);
    auto meta_after = *decode_identity_meta(*fs::read_file(e.dir() / "identity.json"));
    EXPECT_EQ(meta_after.not_after, "2032-02-02T00:00:00.000Z");
    meta_after.not_after = meta_before.not_after;
    EXPECT_EQ(encode_identity_meta(meta_after), encode_identity_meta(meta_before));
    auto loaded = identity_load(e.dir());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_NE(loaded->cert_pem, cert_before);
    EXPECT_EQ(test::public_key_of(loaded->cert_pem), test::public_key_of(cert_before));
}

TEST(RenewalWatchdog, FirstSleepIsTwoThirdsOfTheRemainingLife) {
    // The clock reads 1700000000 (2023-11-14T22:13:20Z).
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::duration::max());
    struct Case {
        const char* not_after;
        std::chrono::seconds sleep;
    };
    const std::vector<Case> cases = {
        {"2023-12-14T22:13:20Z", std::chrono::seconds(20 * 24 * 3600)},
        {"2023-11-14T22:13:22Z", 1s},
        {"2023-11-14T22:13:19Z", 1s},
        {"9999-12-31T23:59:59Z", longest},
    };
    for (const auto& c : cases) {
        EnrollEnv e;
        auto options = FakeController::standard_options();
        options.not_after = c.not_after;
        FakeController fake(options);
        enroll(fake);
        Watchdog w(e.dir(), 0);
        ASSERT_TRUE(becomes_true([&] { return w.clock.sleeps().size() == 1; })) << c.not_after;
        w.task->abort();
        EXPECT_EQ(w.clock.sleeps().front(), c.sleep) << c.not_after;
        EXPECT_EQ(w.exit_status, -1) << c.not_after;
    }
}

TEST(RenewalWatchdog, FatalOutcomesExitWithStatus1) {
    struct Case {
        const char* name;
        bool enrolled;
        std::optional<FakeResponse> reply;
        std::string not_after;
    };
    const std::vector<Case> cases = {
        {"refused with 401", true, FakeResponse{401, "revoked"}, "2031-01-01T00:00:00Z"},
        {"not enrolled", false, std::nullopt, ""},
        {"bad expiry renews at once, then refused", true, FakeResponse{403, "no"}, "2031-02-29T00:00:00Z"},
        {"renewed certificate of another key", true, FakeResponse{200, renew_body(test_pki().leaf.cert_pem)},
         "2031-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EnrollEnv e;
        auto options = FakeController::standard_options();
        if (!c.not_after.empty()) options.not_after = c.not_after;
        FakeController fake(options);
        if (c.enrolled) enroll(fake);
        if (c.reply) fake.script("/renew", *c.reply);
        const auto cert_before = fs::read_file(e.dir() / "cert.pem").value_or("");
        const auto meta_before = fs::read_file(e.dir() / "identity.json").value_or("");
        Watchdog w(e.dir(), 100);
        ASSERT_TRUE(becomes_true([&] { return w.ended(); })) << c.name;
        EXPECT_EQ(w.exit_status, 1) << c.name;
        if (c.not_after == "2031-02-29T00:00:00Z") {
            EXPECT_EQ(w.clock.sleeps(), (std::vector<std::chrono::seconds>{1s}));
        }
        if (c.enrolled) {
            // A refused renewal leaves the working identity as it was.
            EXPECT_EQ(fs::read_file(e.dir() / "cert.pem").value_or(""), cert_before) << c.name;
            EXPECT_EQ(fs::read_file(e.dir() / "identity.json").value_or(""), meta_before) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane
