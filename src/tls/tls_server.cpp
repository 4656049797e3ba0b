/*
 * Sets up the server side of mutual TLS so that the server certificate and the accepted client CAs
 * can be swapped while the context stays in use. The SSL context itself is given neither; its
 * callbacks fetch the current ones from the resolver and the client verifier during each
 * handshake, so a replacement reaches later handshakes and leaves established connections alone.
 * The PEM loaders build the immutable objects that are swapped in and return an error text instead
 * when the input is unusable. The reason for refusing a client is kept on the SSL object, where
 * client_check_failure finds it.
 */
#include "tls/tls_server.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "tls/openssl_util.h"
#include "tls/tls.h"

namespace corvane::tls {

namespace {

// Frees the certificates along with the stack, unlike X509StackFree, because the chain in
// CertifiedKey takes over its entries.
struct X509StackPopFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using OwnedX509Stack = std::unique_ptr<STACK_OF(X509), X509StackPopFree>;

}  // namespace

struct CertifiedKey::Impl {
    X509Ptr leaf;
    PkeyPtr key;
    // The certificates after the leaf.
    OwnedX509Stack chain;
};

struct CaVerifier::Impl {
    X509StorePtr store;
};

namespace {

// d2i_X509 advances p past what it read, so a p short of the end means extra bytes, and the input
// is refused. OpenSSL queues no error in that case, so callers report their fallback text.
X509Ptr parse_certificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

// Why the client check refused this connection, kept on its SSL object so
// concurrent handshakes on one context never mix their reasons.
void free_reason(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Reserved once per process on first use; OpenSSL runs free_reason when an SSL object goes away,
// so a recorded string needs no other clean-up.
int reason_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_reason);
    return index;
}

void record_reason(SSL* ssl, std::string text) {
    if (ssl == nullptr) return;
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, reason_index()));
    SSL_set_ex_data(ssl, reason_index(), new std::string(std::move(text)));
}

// Runs within each handshake. SSL_use_cert_and_key takes references of its own, so the connection
// keeps its certificate after the resolver moves on; the final 1 lets it replace a pair already
// set. Returning 0, also when there is no current certificate, aborts the handshake.
int select_certificate(SSL* ssl, void* arg) {
    const auto current = static_cast<ReloadingResolver*>(arg)->current();
    if (!current) return 0;
    const auto& impl = current->impl();
    return SSL_use_cert_and_key(ssl, impl.leaf.get(), impl.key.get(), impl.chain.get(), 1) == 1 ? 1 : 0;
}

// Stands in for OpenSSL's own chain check: a second store context verifies the client's leaf and
// intermediates against the CA store that is current at this moment, and its result is copied to
// ctx.
int verify_client(X509_STORE_CTX* ctx, void* arg) {
    auto* verifier = static_cast<ReloadingClientVerifier*>(arg);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    std::shared_ptr<const CaVerifier> ca;
    if (auto read = verifier->current.read()) {
        // Copying the shared pointer lets the read access end with this if statement, so replace()
        // need not wait for a verification. The copy keeps the old store alive until this
        // handshake is done with it.
        ca = **read;
    } else {
        record_reason(ssl, std::string(kVerifierLockPoisoned));
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    X509StoreCtxPtr check(X509_STORE_CTX_new());
    // The "ssl_client" parameters select OpenSSL's client purpose, so a certificate restricted to
    // server authentication is refused even when a trusted CA issued it.
    if (!check || !ca ||
        X509_STORE_CTX_init(check.get(), ca->impl().store.get(), X509_STORE_CTX_get0_cert(ctx),
                            X509_STORE_CTX_get0_untrusted(ctx)) != 1 ||
        X509_STORE_CTX_set_default(check.get(), "ssl_client") != 1) {
        record_reason(ssl, openssl_error_text("client certificate check could not start"));
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    if (X509_verify_cert(check.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(check.get());
        record_reason(ssl, X509_verify_cert_error_string(error));
        // A refusal must not leave X509_V_OK on the outer context, where it would read as a good
        // verify result, so that code is replaced.
        X509_STORE_CTX_set_error(ctx, error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error);
        ERR_clear_error();
        return 0;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

// The client's list is a run of names, each after a length byte. For "h2" and "http/1.1" inlen is
// 12: at i = 0 the length is 2, so i moves to 3; there the length is 8, 3 + 1 + 8 = 12 still fits,
// and out points at offset 4. An entry that would run past the end stops the scan.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    static constexpr std::string_view kHttp11 = "http/1.1";
    for (unsigned int i = 0; i < inlen;) {
        const unsigned int len = in[i];
        if (i + 1 + len > inlen) break;
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kHttp11) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    // The handshake goes on without ALPN, so a client that offers only other protocols is not
    // turned away here.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace


CertifiedKey::CertifiedKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertifiedKey::~CertifiedKey() = default;

// The first certificate block becomes the leaf and the rest the chain in text order, so the PEM
// must list the leaf first.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> gateway_leaf_from_pem(std::string_view cert_pem,
                                                                                     std::string_view key_pem) {
    const auto ders = pem_certificates(cert_pem);
    if (ders.empty()) return std::unexpected(std::string(kNoServerCert));
    auto impl = std::make_unique<CertifiedKey::Impl>();
    impl->chain.reset(sk_X509_new_null());
    if (!impl->chain) return std::unexpected(openssl_error_text("allocate certificate chain"));
    for (std::size_t i = 0; i < ders.size(); ++i) {
        auto cert = parse_certificate(ders[i]);
        if (!cert) return std::unexpected(openssl_error_text("server certificate does not parse"));
        if (i == 0) {
            impl->leaf = std::move(cert);
        } else {
            // The stack stores the bare pointer, so cert gives up ownership only after the push
            // succeeded: releasing earlier would leak on failure, and not releasing would free the
            // certificate twice.
            if (sk_X509_push(impl->chain.get(), cert.get()) <= 0)
                return std::unexpected(openssl_error_text("allocate certificate chain"));
            (void)cert.release();
        }
    }
    const auto key_der = pem_private_key(key_pem);
    if (!key_der) return std::unexpected(std::string(kServerKeyNotPkcs8));
    const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
    Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der->size())));
    // When the wrapper does not decode, key stays null, so the next test reports both kinds of
    // failure.
    if (info) impl->key.reset(EVP_PKCS82PKEY(info.get()));
    if (!impl->key) return std::unexpected(openssl_error_text("server key not usable"));
    const bool matches = X509_check_private_key(impl->leaf.get(), impl->key.get()) == 1;
    // A mismatch queues an OpenSSL error although it is reported with a fixed text, so the queue
    // is emptied for the next call.
    ERR_clear_error();
    if (!matches) return std::unexpected(std::string(kServerKeyMismatch));
    return std::shared_ptr<const CertifiedKey>(new CertifiedKey(std::move(impl)));
}


CaVerifier::CaVerifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaVerifier::~CaVerifier() = default;

std::expected<std::shared_ptr<const CaVerifier>, std::string> worker_ca_verifier_from_pem(std::string_view ca_pem) {
    const auto ders = pem_certificates(ca_pem);
    auto impl = std::make_unique<CaVerifier::Impl>();
    impl->store.reset(X509_STORE_new());
    if (!impl->store) return std::unexpected(openssl_error_text("allocate certificate store"));
    // One decoded block that is not a certificate fails the whole bundle, so no verifier is built
    // with that entry silently left out. The store takes its own reference, and cert is freed each
    // round.
    for (const auto& der : ders) {
        auto cert = parse_certificate(der);
        if (!cert) return std::unexpected(openssl_error_text("worker CA certificate does not parse"));
        if (X509_STORE_add_cert(impl->store.get(), cert.get()) != 1)
            return std::unexpected(openssl_error_text("worker CA certificate refused"));
    }
    if (ders.empty()) return std::unexpected(std::string(kNoWorkerCaCert));
    return std::shared_ptr<const CaVerifier>(new CaVerifier(std::move(impl)));
}

// Only the pointer is swapped under the write access. Handshakes that already copied the old one
// finish with it, and the old store is freed with its last holder.
std::expected<void, std::string> ReloadingClientVerifier::replace(std::shared_ptr<const CaVerifier> next) {
    auto write = current.write();
    if (!write) return std::unexpected(std::string(kVerifierLockPoisoned));
    **write = std::move(next);
    return {};
}

std::expected<std::unique_ptr<ServerContext>, std::string> ServerContext::create(
    std::shared_ptr<ReloadingResolver> resolver, std::shared_ptr<ReloadingClientVerifier> verifier) {
    std::unique_ptr<ServerContext> out(new ServerContext());
    // The callbacks below receive bare pointers to these two objects, so this object shares
    // ownership of them along with the context.
    out->resolver_ = std::move(resolver);
    out->verifier_ = std::move(verifier);
    try {
        out->context_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    SSL_CTX* ctx = out->context_->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return std::unexpected(openssl_error_text("set TLS versions"));
    // Tickets and the session cache are off so that each connection makes a full handshake; a
    // resumed session would skip verify_client and rest on the CA set of an earlier one. The zero
    // ticket count is for TLS 1.3, where SSL_OP_NO_TICKET alone does not stop tickets from being
    // sent.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_cert_cb(ctx, select_certificate, out->resolver_.get());
    // This requests a client certificate without demanding one. For a client that sends none,
    // verify_client does not run and presented_certificate_der gives none, which tells such a
    // connection apart.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_client, out->verifier_.get());
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return out;
}

ServerContext::~ServerContext() = default;

boost::asio::ssl::context& ServerContext::context() const { return *context_; }

std::optional<std::string> presented_certificate_der(void* native_ssl) {
    // The get0 call lends the certificate, so it is not freed here; the buffer that i2d_X509
    // allocates below is.
    X509* cert = SSL_get0_peer_certificate(static_cast<SSL*>(native_ssl));
    if (cert == nullptr) return std::nullopt;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// Needs a live SSL object, as the reason is deleted with it; the returned copy can outlive the
// connection.
std::optional<std::string> client_check_failure(void* native_ssl) {
    const auto* reason = static_cast<const std::string*>(SSL_get_ex_data(static_cast<SSL*>(native_ssl), reason_index()));
    if (reason == nullptr) return std::nullopt;
    return *reason;
}

// None means the certificate does not parse or has no single readable subjectAltName extension; an
// extension without URI entries gives an empty list instead.
std::optional<std::vector<std::string>> san_uris_from_der(std::string_view der) {
    auto cert = parse_certificate(der);
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    int critical = 0;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &critical, nullptr));
    ERR_clear_error();
    // critical is -1 when the extension is absent and -2 when it repeats.
    if (names == nullptr) return std::nullopt;
    std::vector<std::string> uris;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        // The length comes from the ASN.1 string and not from a terminator, so a zero byte inside
        // the URI stays visible to the caller and does not cut the text short.
        uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                          static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
    GENERAL_NAMES_free(names);
    return uris;
}

// Reading also empties the queue, so a second call in a row returns the fallback.
std::string last_tls_error(std::string_view fallback) { return openssl_error_text(fallback); }

}  // namespace corvane::tls
