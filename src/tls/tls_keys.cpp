/*
 * Generates RSA keys and certificate signing requests and encodes them as PEM through in-memory
 * BIOs. A request is made either together with a fresh key or from the PEM of an existing one, and
 * both paths end in csr_for_key, which fills, signs and encodes it. OpenSSL's error text is
 * fetched right where a call fails, before further calls can disturb the thread's error queue.
 */
#include "tls/tls_keys.h"

#include <memory>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "tls/openssl_util.h"
#include "tls/tls.h"

namespace corvane::tls {

namespace {

// The controller names the worker in the certificate it issues; the request's
// subject is never looked at.
constexpr const char* kCsrCommonName = "corvane-worker";

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied out before the
// caller's BioPtr frees it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::expected<std::string, WorkerError> csr_for_key(EVP_PKEY* key) {
    X509ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
        return std::unexpected(WorkerError::cert_gen("csr params: " + openssl_error_text("cannot create request")));
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCsrCommonName),
                                   -1, -1, 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1)
        return std::unexpected(WorkerError::cert_gen("csr params: " + openssl_error_text("cannot fill request")));
    // Signing has to follow the version, subject and public key, because the signature covers them
    // all. The call returns the signature's length (256 for a 2048-bit RSA key), hence the test
    // for <= 0 and not for 1.
    if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
        return std::unexpected(WorkerError::cert_gen("csr sign: " + openssl_error_text("signing failed")));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
        return std::unexpected(WorkerError::cert_gen("csr sign: " + openssl_error_text("cannot encode request")));
    return bio_text(bio.get());
}

std::expected<PkeyPtr, std::string> new_rsa_key() {
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) return std::unexpected(openssl_error_text("RSA generation failed"));
    return key;
}

// With no cipher and no passphrase the key is written unencrypted under the "PRIVATE KEY" label,
// the one pem_private_key looks for, so csr_for_key_pem can read this output back. The caller
// holds the key in plain text.
std::expected<std::string, std::string> pkcs8_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(openssl_error_text("cannot encode key"));
    return bio_text(bio.get());
}

}  // namespace

// Both texts come from the same key object, so the request always belongs to the key returned with
// it; if either step fails, neither is returned.
std::expected<KeyAndCsr, WorkerError> generate_key_and_csr() {
    auto key = new_rsa_key();
    if (!key) return std::unexpected(WorkerError::cert_gen("keypair: " + key.error()));
    auto pem = pkcs8_pem(key->get());
    if (!pem) return std::unexpected(WorkerError::cert_gen("keypair: " + pem.error()));
    auto csr = csr_for_key(key->get());
    if (!csr) return std::unexpected(csr.error());
    return KeyAndCsr{std::move(*pem), std::move(*csr)};
}

std::expected<std::string, std::string> generate_key_pem() {
    auto key = new_rsa_key();
    if (!key) return std::unexpected(key.error());
    return pkcs8_pem(key->get());
}

std::expected<std::string, WorkerError> csr_for_key_pem(std::string_view key_pem) {
    auto der = pem_private_key(key_pem);
    if (!der) return std::unexpected(WorkerError::cert_gen("load key: no PKCS#8 \"PRIVATE KEY\" block"));
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
    if (!info) return std::unexpected(WorkerError::cert_gen("load key: " + openssl_error_text("not PKCS#8")));
    // EVP_PKCS82PKEY builds a separate key object, so info and the DER it came from are not needed
    // once it returns.
    PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) return std::unexpected(WorkerError::cert_gen("load key: " + openssl_error_text("unsupported key")));
    return csr_for_key(key.get());
}

}  // namespace corvane::tls
