/*
 * Builds the client side of TLS: contexts that trust either one certificate picked by the hash of
 * its public key or the system trust store, plus the PEM and DER parsing behind them. A pinned
 * handshake runs verify_pinned in place of OpenSSL's own chain check; it looks for the pinned
 * certificate among those the server presented, then verifies the leaf against that one alone. The
 * text of a refusal is stored on the SSL object, where pin_failure reads it afterwards. With the
 * trust store OpenSSL does the checking, and expect_host_name has to be called on each SSL object
 * before its handshake.
 */
#include "tls/tls.h"

#include <cstdint>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/digest.h"
#include "tls/openssl_util.h"

namespace corvane::tls {

namespace {

// d2i_X509 moves p past the bytes it consumed: a 900-byte certificate in a 901-byte view leaves p
// one short of the end and gives null. After a parse failure OpenSSL's error stays queued for the
// caller to read or clear.
X509Ptr parse_der_certificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate mean it is not one DER certificate.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

PkeyPtr parse_pkcs8(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info) return nullptr;
    return PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Hashes the whole SubjectPublicKeyInfo, algorithm identifier included, and nothing else of the
// certificate, so one reissued for the same key keeps its pin.
std::optional<std::string> pin_of(X509* cert) {
    const X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
    if (spki == nullptr) return std::nullopt;
    // Given a null pointer, i2d allocates the buffer itself, so it has to be released with
    // OPENSSL_free after hashing.
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(spki, &der);
    if (len <= 0) return std::nullopt;
    Sha256 h;
    h.update(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    const auto digest = h.finish();
    return base64::encode(digest, base64::Alphabet::Url, base64::Padding::Unpadded);
}

// The verifier's refusal, kept on the SSL object it concerns so that shared
// configurations never mix up concurrent handshakes.
void free_failure(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// The slot is reserved once per process, on the first call. Registering free_failure with it makes
// OpenSSL delete the stored string when the SSL object is freed.
int failure_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_failure);
    return index;
}

void record_failure(X509_STORE_CTX* ctx, std::string text) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return;
    // SSL_set_ex_data overwrites the pointer without freeing what it replaces, so an earlier text
    // is deleted first.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
    SSL_set_ex_data(ssl, failure_index(), new std::string(std::move(text)));
}

bool same_der(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

// Returning 1 is what accepts the server. The search for the pin is not enough by itself, because
// anyone can send a copy of the pinned CA next to an unrelated leaf; only the verification that
// follows shows a signature path from the leaf to that anchor.
int verify_pinned(X509_STORE_CTX* ctx, void* arg) {
    const auto* pin = static_cast<const std::string*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(ctx);
    // The presented chain starts with the leaf; the rest are intermediates.
    std::vector<X509*> intermediates;
    for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
        X509* c = sk_X509_value(presented, i);
        if (i == 0 && leaf != nullptr && same_der(c, leaf)) continue;
        intermediates.push_back(c);
    }
    if (leaf == nullptr) {
        record_failure(ctx, std::string(kPinNotFound));
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    X509* anchor = nullptr;
    // The leaf is tried first, so the pin may name the server's own key. With leaf, issuing CA and
    // root presented and the root pinned, the loop hashes three certificates and stops at the
    // third.
    std::vector<X509*> candidates{leaf};
    candidates.insert(candidates.end(), intermediates.begin(), intermediates.end());
    for (X509* c : candidates) {
        if (auto p = pin_of(c); p && *p == *pin) {
            anchor = c;
            break;
        }
    }
    if (anchor == nullptr) {
        record_failure(ctx, std::string(kPinNotFound));
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }

    // Built anew for each handshake and holding just the anchor, so no system root can complete a
    // chain. The store takes its own reference to the certificate.
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), anchor) != 1) {
        record_failure(ctx, fmt::format("invalid pinned CA: {}", openssl_error_text("cannot add trust anchor")));
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    // The pointers are borrowed from the presented stack, which outlives this call, so only the
    // list itself is freed.
    X509StackPtr chain(sk_X509_new_null());
    for (X509* c : intermediates)
        if (!same_der(c, anchor)) sk_X509_push(chain.get(), c);
    X509StoreCtxPtr check(X509_STORE_CTX_new());
    if (!check || X509_STORE_CTX_init(check.get(), store.get(), leaf, chain.get()) != 1) {
        record_failure(ctx, openssl_error_text("cannot start chain verification"));
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    // The anchor may be an intermediate or the leaf itself, not only a root.
    X509_STORE_CTX_set_flags(check.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // A certificate whose extended key usage allows only client authentication could chain to the
    // anchor just as well; the purpose makes verification refuse it.
    X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(check.get()) != 1) {
        // The inner code is copied to ctx so the connection's verify result shows the real cause,
        // such as an expired certificate.
        const int err = X509_STORE_CTX_get_error(check.get());
        record_failure(ctx, fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(err)));
        X509_STORE_CTX_set_error(ctx, err);
        ERR_clear_error();
        return 0;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

}  // namespace

std::optional<std::string> spki_pin_from_der(std::string_view der) {
    auto cert = parse_der_certificate(der);
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    return pin_of(cert.get());
}

// If the first decodable block is not a certificate the result is none; later blocks are not
// tried.
std::optional<std::string> spki_pin_from_pem(std::string_view pem) {
    auto certs = pem_certificates(pem);
    if (certs.empty()) return std::nullopt;
    return spki_pin_from_der(certs.front());
}

// Text outside the markers is ignored, and a BEGIN with no END after it stops the scan, keeping
// the blocks found so far.
std::vector<std::string> pem_blocks(std::string_view pem, std::string_view label) {
    const std::string begin = fmt::format("-----BEGIN {}-----", label);
    const std::string end = fmt::format("-----END {}-----", label);
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const auto b = pem.find(begin, pos);
        if (b == std::string_view::npos) break;
        const auto body_start = b + begin.size();
        const auto e = pem.find(end, body_start);
        if (e == std::string_view::npos) break;
        std::string body;
        for (char c : pem.substr(body_start, e - body_start))
            if (!is_space(c)) body += c;
        if (auto decoded = base64::decode(body)) out.push_back(std::move(*decoded));
        pos = e + end.size();
    }
    return out;
}

std::vector<std::string> pem_certificates(std::string_view pem) { return pem_blocks(pem, "CERTIFICATE"); }

std::optional<std::string> pem_private_key(std::string_view pem) {
    auto blocks = pem_blocks(pem, "PRIVATE KEY");
    if (blocks.empty()) return std::nullopt;
    return std::move(blocks.front());
}

// The error queue is cleared twice, after parsing and after the comparison, because a plain
// mismatch queues an error too and a later call would report it as its own.
std::optional<bool> key_matches_certificate(std::string_view key_pkcs8_der, std::string_view cert_der) {
    auto key = parse_pkcs8(key_pkcs8_der);
    auto cert = parse_der_certificate(cert_der);
    ERR_clear_error();
    if (!key || !cert) return std::nullopt;
    const int r = X509_check_private_key(cert.get(), key.get());
    ERR_clear_error();
    return r == 1;
}

// Keeps the pin at a heap address that stays put for the life of the configuration, since the SSL
// context holds a bare pointer to it as the callback argument.
struct ClientConfig::Verifier {
    std::string pin;
};

ClientConfig::ClientConfig() = default;
ClientConfig::~ClientConfig() = default;

boost::asio::ssl::context& ClientConfig::context() const { return *context_; }

// A client context speaking TLS 1.2 to 1.3, the one range every client of
// the worker accepts, whatever it then trusts.
static std::expected<std::unique_ptr<boost::asio::ssl::context>, WorkerError> tls12_to_13_client_context() {
    std::unique_ptr<boost::asio::ssl::context> context;
    try {
        context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
        return std::unexpected(WorkerError::tls(e.what()));
    }
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return std::unexpected(WorkerError::tls(openssl_error_text("cannot set protocol versions")));
    return context;
}

std::expected<SharedClientConfig, WorkerError> pinned_client_config(std::string pin,
                                                                    std::optional<ClientAuth> client_auth) {
    std::shared_ptr<ClientConfig> owned(new ClientConfig());
    // The pin is copied here and moved into pin_ at the end: handshakes compare against this copy,
    // while pin_ serves callers and makes checks_host_name false.
    owned->verifier_ = std::make_unique<ClientConfig::Verifier>(ClientConfig::Verifier{pin});
    auto context = tls12_to_13_client_context();
    if (!context) return std::unexpected(std::move(context.error()));
    owned->context_ = std::move(*context);
    SSL_CTX* ctx = owned->context_->native_handle();
    // Without SSL_VERIFY_PEER a client carries on with the handshake even when the verify callback
    // refuses.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, &owned->verifier_->pin);

    if (client_auth) {
        if (client_auth->chain_der.empty()) return std::unexpected(WorkerError::tls("no client certificate"));
        auto leaf = parse_der_certificate(client_auth->chain_der.front());
        if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
            return std::unexpected(WorkerError::tls(openssl_error_text("invalid client certificate")));
        // The extra certificates attach to the context's current certificate, so the leaf must be
        // installed before them. The add1 call takes its own reference, which lets extra be freed
        // each round.
        for (std::size_t i = 1; i < client_auth->chain_der.size(); ++i) {
            auto extra = parse_der_certificate(client_auth->chain_der[i]);
            if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1)
                return std::unexpected(WorkerError::tls(openssl_error_text("invalid client certificate chain")));
        }
        auto key = parse_pkcs8(client_auth->key_pkcs8_der);
        if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
            return std::unexpected(WorkerError::tls(openssl_error_text("invalid client private key")));
        if (SSL_CTX_check_private_key(ctx) != 1)
            return std::unexpected(WorkerError::tls(openssl_error_text("client key does not match certificate")));
    }
    owned->pin_ = std::move(pin);
    return SharedClientConfig(std::move(owned));
}

// pin_ stays empty, which makes checks_host_name true: chain checking alone would accept a valid
// certificate issued for some other host.
std::expected<SharedClientConfig, WorkerError> trust_store_client_config_blocking() {
    std::shared_ptr<ClientConfig> owned(new ClientConfig());
    auto context = tls12_to_13_client_context();
    if (!context) return std::unexpected(std::move(context.error()));
    owned->context_ = std::move(*context);
    SSL_CTX* ctx = owned->context_->native_handle();
    // A missing bundle is not an error for this call; with no roots loaded, verification fails at
    // the handshake instead.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        return std::unexpected(WorkerError::tls(openssl_error_text("cannot load the system trust store")));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return SharedClientConfig(std::move(owned));
}

void expect_host_name(void* native_ssl, const std::string& host) {
    SSL* ssl = static_cast<SSL*>(native_ssl);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A literal is compared by address; as a name it would never match the
    // certificate's IP entries. A host that fits neither form names no
    // certificate, so the handshake fails.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return;
    ERR_clear_error();
    // Without this flag a certificate for "api*.host.test" would match "api1.host.test"; a star
    // that fills a whole label is still accepted.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) {
        ERR_clear_error();
        // OpenSSL also calls this for certificates it has accepted, so returning 0 turns even a
        // good chain into a refusal.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
    }
}

// None also covers a trust-store connection and a handshake that failed outside the pin verifier.
// The text is copied because the stored string dies with the SSL object.
std::optional<std::string> pin_failure(void* native_ssl) {
    if (native_ssl == nullptr) return std::nullopt;
    const auto* text = static_cast<const std::string*>(SSL_get_ex_data(static_cast<SSL*>(native_ssl), failure_index()));
    if (text == nullptr) return std::nullopt;
    return *text;
}

// Judges by characters, without parsing: digits and dots alone count as IPv4, any colon as IPv6.
// "7.nodes" has letters, so it is sent.
void set_server_name(void* native_ssl, const std::string& host) {
    if (host.empty() || host.find_first_not_of("0123456789.") == std::string::npos ||
        host.find(':') != std::string::npos)
        return;
    SSL_set_tlsext_host_name(static_cast<SSL*>(native_ssl), host.c_str());
}

}  // namespace corvane::tls
