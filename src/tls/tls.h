// SPKI-pinned TLS: the pin form, the PEM helpers that feed it, and the client
// configuration whose only trust is one pinned certificate.
//
// No system trust store and no host-name check: the server is trusted because
// its presented chain holds a certificate whose SubjectPublicKeyInfo hashes to
// the pin, and that certificate becomes the only trust anchor for verifying
// the chain (validity and serverAuth usage checked, revocation not).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/worker_error.h"

// Only the TLS unit and the stream adapters need the context's definition;
// the many includers of this header do not pay for Asio SSL.
namespace boost::asio::ssl {
class context;
}

namespace corvane::tls {

// The pin verifier's refusal as it reaches callers; the connection loop's CA
// recovery recognises this text.
inline constexpr std::string_view kPinNotFound = "SPKI pin not found in server chain";

// base64url without padding of SHA-256 over the certificate's SPKI DER
// (43 characters); none when the DER is not an X.509 certificate.
std::optional<std::string> spki_pin_from_der(std::string_view der);
// The pin of the first "CERTIFICATE" block.
std::optional<std::string> spki_pin_from_pem(std::string_view pem);

// Decoded contents of every block with `label`, in text order; blocks whose
// body is not canonical base64 are skipped.
std::vector<std::string> pem_blocks(std::string_view pem, std::string_view label);
std::vector<std::string> pem_certificates(std::string_view pem);
// The first "PRIVATE KEY" block (PKCS#8 DER). Traditional labels such as
// "EC PRIVATE KEY" are not accepted.
std::optional<std::string> pem_private_key(std::string_view pem);

// Whether a PKCS#8 key and a DER certificate hold the same public key; none
// when either does not parse.
std::optional<bool> key_matches_certificate(std::string_view key_pkcs8_der, std::string_view cert_der);

struct ClientAuth {
    std::vector<std::string> chain_der;  // leaf first
    std::string key_pkcs8_der;
};

// An immutable client configuration shared by every connection made with it.
class ClientConfig {
public:
    ~ClientConfig();
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    // Asio streams take the context by non-const reference; nothing changes it
    // after construction.
    boost::asio::ssl::context& context() const;
    const std::string& pin() const { return pin_; }
    // Whether each connection must check the server's name against the host
    // it dialled (the trust-store configuration); pinned links trust the key.
    bool checks_host_name() const { return pin_.empty(); }

private:
    friend std::expected<std::shared_ptr<const ClientConfig>, WorkerError> pinned_client_config(
        std::string pin, std::optional<ClientAuth> client_auth);
    friend std::expected<std::shared_ptr<const ClientConfig>, WorkerError> trust_store_client_config_blocking();
    struct Verifier;
    ClientConfig();
    // Declared first so the context, which points at it, goes first.
    std::unique_ptr<Verifier> verifier_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::string pin_;
};

using SharedClientConfig = std::shared_ptr<const ClientConfig>;

// TLS 1.3 and 1.2, the pin verifier as the only server check, and optionally
// the client certificate chain and key. A key or chain the TLS stack refuses
// gives Tls with its text.
std::expected<SharedClientConfig, WorkerError> pinned_client_config(std::string pin,
                                                                    std::optional<ClientAuth> client_auth);

// TLS 1.3 and 1.2 verified against the system trust store (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), for outside HTTPS servers;
// every connection also checks the server's name (see expect_host_name).
// Blocking: reads the trust store's bundle.
std::expected<SharedClientConfig, WorkerError> trust_store_client_config_blocking();

// Makes the handshake of this connection (an SSL*) fail unless the server's
// certificate names `host`: a DNS name, or an IP literal matched by address.
void expect_host_name(void* native_ssl, const std::string& host);

// Why the pin verifier refused the server of this connection (an SSL*), so a
// handshake failure can carry the reason rather than OpenSSL's generic
// "certificate verify failed".
std::optional<std::string> pin_failure(void* native_ssl);

// Sets SNI for DNS names; IP literals are sent without it.
void set_server_name(void* native_ssl, const std::string& host);

}  // namespace corvane::tls
