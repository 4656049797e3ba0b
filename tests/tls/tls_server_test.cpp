#include "tls/tls_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures/test_pki.h"

namespace corvane {
namespace {

std::string relabel(std::string pem, const std::string& label) {
    const std::string begin = "-----BEGIN PRIVATE KEY-----";
    const std::string end = "-----END PRIVATE KEY-----";
    pem.replace(pem.find(begin), begin.size(), "-----BEGIN " + label + "-----");
    pem.replace(pem.find(end), end.size(), "-----END " + label + "-----");
    return pem;
}

// The leaf is refused as a whole unless chain and key are both there and
// belong together: a certificate published with a key it does not match
// would make every handshake fail.
TEST(GatewayLeafFromPem, RefusesWhatCannotServe) {
    const auto& pki = test::test_pki();
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"chain and key", pki.leaf.cert_pem + pki.intermediate.cert_pem, pki.leaf.key_pem, ""},
        {"no certificate block", pki.leaf.key_pem, pki.leaf.key_pem, std::string(tls::kNoServerCert)},
        {"EC PRIVATE KEY label", pki.leaf.cert_pem, relabel(pki.leaf.key_pem, "EC PRIVATE KEY"),
         std::string(tls::kServerKeyNotPkcs8)},
        {"RSA PRIVATE KEY label", pki.leaf.cert_pem, relabel(pki.leaf.key_pem, "RSA PRIVATE KEY"),
         std::string(tls::kServerKeyNotPkcs8)},
        {"key of another certificate", pki.mismatched.cert_pem, pki.mismatched.key_pem,
         std::string(tls::kServerKeyMismatch)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto leaf = tls::gateway_leaf_from_pem(c.cert, c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(leaf.has_value()) << (leaf ? "" : leaf.error());
        } else {
            ASSERT_FALSE(leaf.has_value());
            EXPECT_EQ(leaf.error(), c.error);
        }
    }
}

TEST(WorkerCaVerifierFromPem, NeedsAtLeastOneCertificate) {
    const auto& pki = test::test_pki();
    EXPECT_TRUE(tls::worker_ca_verifier_from_pem(pki.root.cert_pem + pki.other_root.cert_pem).has_value());
    auto none = tls::worker_ca_verifier_from_pem(pki.root.key_pem);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), tls::kNoWorkerCaCert);
}

TEST(ReloadingClientVerifier, PoisonedLockKeepsTheOldAnchors) {
    const auto& pki = test::test_pki();
    tls::ReloadingClientVerifier verifier(*tls::worker_ca_verifier_from_pem(pki.root.cert_pem));
    const auto before = **verifier.current.read();
    try {
        auto write = verifier.current.write();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    auto replaced = verifier.replace(*tls::worker_ca_verifier_from_pem(pki.other_root.cert_pem));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), tls::kVerifierLockPoisoned);
    EXPECT_EQ(*verifier.current.read_ignoring_poison(), before);
}

TEST(SanUrisFromDer, OneExtensionOnly) {
    const auto& pki = test::test_pki();
    const std::vector<std::string> uris = {"crvn://worker/a?x=1", "https://example/"};
    const auto listed = tls::san_uris_from_der(test::certificate_der(test::issue_peer_leaf(uris, pki.root).cert_pem));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, uris);
    EXPECT_FALSE(tls::san_uris_from_der(test::certificate_der(test::issue_peer_leaf(uris, pki.root, true).cert_pem)));
    EXPECT_FALSE(tls::san_uris_from_der(test::certificate_der(pki.client_leaf.cert_pem)));
    EXPECT_FALSE(tls::san_uris_from_der("not a certificate"));
    // DNS and IP names are no URIs.
    const auto server = tls::san_uris_from_der(test::certificate_der(pki.leaf.cert_pem));
    ASSERT_TRUE(server.has_value());
    EXPECT_TRUE(server->empty());
}

}  // namespace
}  // namespace corvane
