// The node's key pair and certificate signing requests: RSA-2048 keys held as
// PKCS#8 PEM, PKCS#10 requests signed with sha256WithRSAEncryption.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/worker_error.h"

namespace corvane::tls {

struct KeyAndCsr {
    std::string key_pem;  // "PRIVATE KEY"
    std::string csr_pem;  // "CERTIFICATE REQUEST"
};

// CPU-heavy (prime search): run it on the blocking pool.
std::expected<KeyAndCsr, WorkerError> generate_key_and_csr();

// A new key alone, as PKCS#8 PEM; the error is OpenSSL's cause. CPU-heavy.
std::expected<std::string, std::string> generate_key_pem();

// A new request for an existing key, so renewal keeps the key pair.
// CertGen "load key: {}" when the text holds no loadable PKCS#8 key.
std::expected<std::string, WorkerError> csr_for_key_pem(std::string_view key_pem);

}  // namespace corvane::tls
