// The TLS server side of the data gateway: a certificate and key that are
// swapped in place, a client-certificate check against a worker CA that is
// swapped in place, and one server context per serve attempt built on both.
//
//   auto leaf = tls::gateway_leaf_from_pem(cert_pem, key_pem);        // chain + key, checked as a pair
//   auto ca = tls::worker_ca_verifier_from_pem(ca_pem);
//   auto resolver = std::make_shared<tls::ReloadingResolver>(*leaf);
//   auto verifier = std::make_shared<tls::ReloadingClientVerifier>(*ca);
//   auto server = tls::ServerContext::create(resolver, verifier);
//   ssl::stream<tcp::socket> stream(std::move(socket), server->context());
//   ... later: resolver->publish(new_leaf); verifier->replace(new_ca);
//
// Contracts:
// - Every handshake asks for a client certificate but completes without one
//   (SSL_VERIFY_PEER without FAIL_IF_NO_PEER_CERT) and sends an empty list of
//   acceptable CAs. A presented chain is checked for a client-auth path to
//   the current worker CA; a refusal fails the handshake.
// - The served certificate is the one published last when the client hello
//   arrives, whatever server name the client asked for; a published or
//   replaced value reaches the next handshake, never one in progress.
// - ALPN: "http/1.1" when the client offers it; otherwise no ALPN answer.
// - No session is resumed (no cache, no tickets), so every connection is
//   checked against the components current at its own handshake.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/guarded.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::tls {

inline constexpr std::string_view kNoServerCert = "no server cert in PEM";
inline constexpr std::string_view kServerKeyNotPkcs8 = "server key not PKCS#8";
inline constexpr std::string_view kServerKeyMismatch = "server key does not match the server certificate";
inline constexpr std::string_view kNoWorkerCaCert = "no worker CA cert in PEM";
inline constexpr std::string_view kVerifierLockPoisoned = "worker CA verifier lock poisoned";

// A certificate chain (leaf first) with the signing key of its leaf.
class CertifiedKey {
public:
    ~CertifiedKey();
    CertifiedKey(const CertifiedKey&) = delete;
    CertifiedKey& operator=(const CertifiedKey&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    friend std::expected<std::shared_ptr<const CertifiedKey>, std::string> gateway_leaf_from_pem(
        std::string_view cert_pem, std::string_view key_pem);
    explicit CertifiedKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Every "CERTIFICATE" block of `cert_pem` in order (none: kNoServerCert),
// the first "PRIVATE KEY" block of `key_pem` (none: kServerKeyNotPkcs8), the
// key as OpenSSL loads it (else OpenSSL's text), and the key must be the
// leaf's (else kServerKeyMismatch): a pair caught between the writes of its
// two files is refused rather than served.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> gateway_leaf_from_pem(std::string_view cert_pem,
                                                                                     std::string_view key_pem);

// Trust anchors for client certificates.
class CaVerifier {
public:
    ~CaVerifier();
    CaVerifier(const CaVerifier&) = delete;
    CaVerifier& operator=(const CaVerifier&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    friend std::expected<std::shared_ptr<const CaVerifier>, std::string> worker_ca_verifier_from_pem(
        std::string_view ca_pem);
    explicit CaVerifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Every "CERTIFICATE" block of `ca_pem` becomes an anchor (a block OpenSSL
// refuses: its text); none at all is kNoWorkerCaCert.
std::expected<std::shared_ptr<const CaVerifier>, std::string> worker_ca_verifier_from_pem(std::string_view ca_pem);

// The served certificate: read on every handshake without blocking.
class ReloadingResolver {
public:
    explicit ReloadingResolver(std::shared_ptr<const CertifiedKey> initial) : current_(std::move(initial)) {}
    std::shared_ptr<const CertifiedKey> current() const { return current_.load(std::memory_order_acquire); }
    void publish(std::shared_ptr<const CertifiedKey> next) { current_.store(std::move(next), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const CertifiedKey>> current_;
};

// The client-certificate check: every handshake reads `current`, a reload
// writes it.
class ReloadingClientVerifier {
public:
    explicit ReloadingClientVerifier(std::shared_ptr<const CaVerifier> initial) : current(std::move(initial)) {}
    // kVerifierLockPoisoned when the lock is poisoned; the old anchors stay.
    std::expected<void, std::string> replace(std::shared_ptr<const CaVerifier> next);

    rt::RwGuarded<std::shared_ptr<const CaVerifier>> current;
};

class ServerContext {
public:
    // OpenSSL's text when the context cannot be made.
    static std::expected<std::unique_ptr<ServerContext>, std::string> create(
        std::shared_ptr<ReloadingResolver> resolver, std::shared_ptr<ReloadingClientVerifier> verifier);
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // Asio streams take the context by non-const reference; nothing changes
    // it after construction.
    boost::asio::ssl::context& context() const;

private:
    ServerContext() = default;
    std::shared_ptr<ReloadingResolver> resolver_;
    std::shared_ptr<ReloadingClientVerifier> verifier_;
    std::unique_ptr<boost::asio::ssl::context> context_;
};

// The DER of the end-entity certificate the client presented on this
// connection (an SSL* after the handshake), or none.
std::optional<std::string> presented_certificate_der(void* native_ssl);

// Why the handshake of this connection failed, when the client check said
// so ("worker CA verifier lock poisoned", or OpenSSL's verify text).
std::optional<std::string> client_check_failure(void* native_ssl);

// The URI names of the certificate's one subjectAltName extension, in
// order; none when the DER is not one certificate or the extension occurs
// twice or not at all.
std::optional<std::vector<std::string>> san_uris_from_der(std::string_view der);

// The text of the first error OpenSSL queued on this thread (`fallback`
// when none), the queue cleared.
std::string last_tls_error(std::string_view fallback);

}  // namespace corvane::tls
