#include "identity/controller_http.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/test_pki.h"

namespace corvane {
namespace {

using test::FakeController;
using test::FakeResponse;
using test::run;
using test::test_pki;

// A config that can't be built comes back in the same error type as a failed request, so tests of
// refusals also look at the kind or text of the error.
std::expected<HttpsReply, WorkerError> post(const FakeController& fake, const std::string& pin,
                                            HttpsTimeouts timeouts = {}) {
    auto config = tls::pinned_client_config(pin, std::nullopt);
    if (!config) return std::unexpected(config.error());
    return run(controller_post_json(*config, "127.0.0.1", fake.port(), "/probe", "{}", timeouts));
}

// The key must belong to the first certificate in the chain, because that is the one the server
// proves it owns in the handshake.
FakeController::Options serving(std::string chain, std::string key) {
    auto o = FakeController::standard_options();
    o.chain_pem = std::move(chain);
    o.key_pem = std::move(key);
    return o;
}

// The server's certificate names "other.example"; it is reached as
// 127.0.0.1, so every accepted case also shows the host name is not checked.
TEST(PinnedTls, PinMayMatchAnyCertificateOfAValidChain) {
    const auto& pki = test_pki();
    const std::string chain = pki.leaf.cert_pem + pki.intermediate.cert_pem + pki.root.cert_pem;
    struct Case {
        const char* name;
        std::string chain;
        std::string key;
        std::string pin;
    };
    const std::vector<Case> accepted = {
        {"root", chain, pki.leaf.key_pem, pki.root_pin()},
        {"intermediate", chain, pki.leaf.key_pem, *tls::spki_pin_from_pem(pki.intermediate.cert_pem)},
        {"self-signed leaf", pki.self_signed.cert_pem, pki.self_signed.key_pem,
         *tls::spki_pin_from_pem(pki.self_signed.cert_pem)},
    };
    for (const auto& c : accepted) {
        FakeController fake(serving(c.chain, c.key));
        auto r = post(fake, c.pin);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        // Nothing is scripted for /probe here, so 404 is the fake's own answer. It proves that the
        // handshake passed and a whole HTTP exchange followed.
        EXPECT_EQ(r->status, 404) << c.name;
    }
}

TEST(PinnedTls, RefusedChains) {
    const auto& pki = test_pki();
    const auto root_pin = pki.root_pin();
    struct Case {
        const char* name;
        std::string chain;
        std::string key;
        std::string pin;
        std::string text;
    };
    // The pin is compared as text: the same pin with a padding sign added must not match.
    const std::string padded = root_pin + "=";
    std::string standard = root_pin;
    // Rewrites the URL-safe base64 alphabet into the standard one. The result spells the same
    // bytes, yet must count as a different pin.
    for (auto& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    // A matching pin does not excuse a broken chain: the expired leaf is sent along with the
    // pinned root and is still refused. The reverse holds too, as a pinned intermediate is of no
    // use when the server does not send it.
    const std::vector<Case> refused = {
        {"pinned CA absent", pki.other_leaf.cert_pem + pki.other_root.cert_pem, pki.other_leaf.key_pem, root_pin,
         "SPKI pin not found in server chain"},
        {"padded pin", pki.leaf.cert_pem + pki.intermediate.cert_pem + pki.root.cert_pem, pki.leaf.key_pem, padded,
         "SPKI pin not found in server chain"},
        {"expired leaf", pki.expired_leaf.cert_pem + pki.intermediate.cert_pem + pki.root.cert_pem,
         pki.expired_leaf.key_pem, root_pin, "certificate has expired"},
        {"leaf only, intermediate pinned", pki.leaf.cert_pem, pki.leaf.key_pem,
         *tls::spki_pin_from_pem(pki.intermediate.cert_pem), "SPKI pin not found in server chain"},
        {"leaf without its intermediate", pki.leaf.cert_pem + pki.root.cert_pem, pki.leaf.key_pem, root_pin,
         "unable to get local issuer certificate"},
        {"leaf for clients only, from the pinned CA", pki.client_leaf.cert_pem + pki.root.cert_pem,
         pki.client_leaf.key_pem, root_pin, "unsuitable certificate purpose"},
    };
    for (const auto& c : refused) {
        FakeController fake(serving(c.chain, c.key));
        auto r = post(fake, c.pin);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), WorkerError::Kind::Tls) << c.name;
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    }
    // A pin with neither '-' nor '_' comes out of the rewrite unchanged and would rightly be
    // accepted, so the check runs just when the two spellings differ.
    if (standard != root_pin) {
        FakeController fake(FakeController::standard_options());
        auto r = post(fake, standard);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("SPKI pin not found in server chain"), std::string::npos);
    }
}

TEST(ControllerHttps, ResponseBudget) {
    FakeController fake(FakeController::standard_options());
    const auto pin = test_pki().root_pin();
    // 1,048,000 bytes lie 576 below 1 MiB (1,048,576) and must pass, while a body of exactly 1 MiB
    // is already refused.
    fake.script("/probe", FakeResponse{200, std::string(1'048'000, 'x')});
    fake.script("/probe", FakeResponse{200, std::string(1'048'576, 'x')});
    // Announces twice the limit and sends no body, so the refusal has to come from the header
    // alone.
    fake.script("/probe", FakeResponse::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n", true));
    // The chunk size is hexadecimal: 100000 is 1,048,576 bytes. No total is announced, so the
    // limit must be applied to what arrives.
    fake.script("/probe", FakeResponse::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                                                  std::string(0x100000, 'y') + "\r\n0\r\n\r\n"));
    // With neither a length nor chunks, the body ends where the server closes the connection, and
    // that must count as a complete reply.
    fake.script("/probe",
                FakeResponse::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1'048'000, 'z')));

    auto under = post(fake, pin);
    ASSERT_TRUE(under) << under.error().to_string();
    EXPECT_EQ(under->body.size(), 1'048'000u);
    for (const char* name : {"exactly 1 MiB", "announced 2 MiB", "chunked 1 MiB"}) {
        auto r = post(fake, pin);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB") << name;
    }
    auto to_eof = post(fake, pin);
    ASSERT_TRUE(to_eof) << to_eof.error().to_string();
    EXPECT_EQ(to_eof->body.size(), 1'048'000u);
}

TEST(ControllerHttps, SilentServerTimesOutAndRefusedPortIsIo) {
    FakeController fake(FakeController::standard_options());
    fake.script("/probe", FakeResponse::raw_bytes("", true));
    // The connect limit stays at ten seconds, so the 300 ms limit on the exchange is the one that
    // runs out.
    auto r = post(fake, test_pki().root_pin(), HttpsTimeouts{std::chrono::seconds(10), std::chrono::milliseconds(300)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();

    // The controller is destroyed as the lambda returns; what remains is the number of a port it
    // no longer listens on.
    const auto port = [] {
        FakeController gone(FakeController::standard_options());
        return gone.port();
    }();
    auto config = tls::pinned_client_config(test_pki().root_pin(), std::nullopt);
    auto refused = run(controller_post_json(*config, "127.0.0.1", port, "/probe", "{}"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), WorkerError::Kind::Io) << refused.error().to_string();
}

// getaddrinfo cannot be interrupted; the connect deadline holds all the same
// and the stuck lookup is left to end on its own.
TEST(ControllerHttps, ConnectDeadlineBoundsALookupThatNeverEnds) {
    struct Stall {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        std::atomic<bool> returned{false};
    };
    // Shared ownership is needed because the lookup may still be waiting on this mutex after the
    // test has returned; the copy held by the lambda keeps it alive.
    auto stall = std::make_shared<Stall>();
    // With 30 seconds for the exchange, a timeout within this test can come just from the 200 ms
    // connect limit.
    HttpsTimeouts timeouts{std::chrono::milliseconds(200), std::chrono::seconds(30)};
    timeouts.lookup = [stall](const std::string&) -> http::LookupResult {
        std::unique_lock lock(stall->mutex);
        stall->cv.wait(lock, [&] { return stall->released; });
        stall->returned = true;
        return http::Addresses{boost::asio::ip::make_address("127.0.0.1")};
    };
    auto config = tls::pinned_client_config(test_pki().root_pin(), std::nullopt);
    auto r = run(controller_post_json(*config, "ctl.example", 8443, "/probe", "{}", timeouts));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
    // Still false, so the request ended while the lookup was blocked and did not wait for it.
    EXPECT_FALSE(stall->returned);
    {
        // The flag is set under the mutex so that the waiting thread can't miss the wake-up
        // between its check and its sleep. Without this release the lookup would stay blocked for
        // good.
        std::lock_guard lock(stall->mutex);
        stall->released = true;
    }
    stall->cv.notify_all();
}

}  // namespace
}  // namespace corvane
