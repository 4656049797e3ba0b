#include "tls/tls.h"

#include <gtest/gtest.h>

#include "fixtures/test_pki.h"

namespace corvane::tls {
namespace {

using corvane::test::test_pki;

TEST(TlsPem, CertificatesAndPinsFromPemText) {
    const auto& pki = test_pki();
    const std::string two = pki.leaf.cert_pem + pki.root.cert_pem;
    const auto certs = pem_certificates(two);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(spki_pin_from_pem(two), spki_pin_from_der(certs[0]));
    const auto pin = *spki_pin_from_pem(pki.root.cert_pem);
    EXPECT_EQ(pin.size(), 43u);
    EXPECT_EQ(pin.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(spki_pin_from_der("not a certificate"), std::nullopt);
    EXPECT_EQ(spki_pin_from_pem("no blocks"), std::nullopt);
}

TEST(TlsPem, BlocksWithWhiteSpaceDecodeAndBrokenBlocksAreSkipped) {
    const std::string text =
        "-----BEGIN CERTIFICATE-----\n aGVs\r\n bG8= \n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\naGk\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\nd29ybGQ=\n";
    EXPECT_EQ(pem_blocks(text, "CERTIFICATE"), (std::vector<std::string>{"hello", "hi"}));
}

TEST(TlsPem, OnlyPkcs8KeysAreAccepted) {
    const auto& pki = test_pki();
    EXPECT_TRUE(pem_private_key(pki.leaf.key_pem).has_value());
    EXPECT_EQ(pem_private_key("-----BEGIN EC PRIVATE KEY-----\naGk=\n-----END EC PRIVATE KEY-----\n"), std::nullopt);
    EXPECT_EQ(pem_private_key("-----BEGIN RSA PRIVATE KEY-----\naGk=\n-----END RSA PRIVATE KEY-----\n"), std::nullopt);
}

TEST(TlsPem, KeyCertificateMatch) {
    const auto& pki = test_pki();
    const auto key = *pem_private_key(pki.leaf.key_pem);
    EXPECT_EQ(key_matches_certificate(key, pem_certificates(pki.leaf.cert_pem)[0]), true);
    EXPECT_EQ(key_matches_certificate(key, pem_certificates(pki.root.cert_pem)[0]), false);
    EXPECT_EQ(key_matches_certificate("junk", pem_certificates(pki.root.cert_pem)[0]), std::nullopt);
}

TEST(TlsConfig, ClientAuthMustBeLoadable) {
    const auto& pki = test_pki();
    const auto pin = pki.root_pin();
    EXPECT_TRUE(pinned_client_config(pin, std::nullopt).has_value());
    auto ok =
        pinned_client_config(pin, ClientAuth{pem_certificates(pki.leaf.cert_pem), *pem_private_key(pki.leaf.key_pem)});
    EXPECT_TRUE(ok.has_value());
    auto bad = pinned_client_config(pin, ClientAuth{pem_certificates(pki.leaf.cert_pem), "junk"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), WorkerError::Kind::Tls);
}

}  // namespace
}  // namespace corvane::tls
