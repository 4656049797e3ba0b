#include "base/digest.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvane {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    // Only allocation can fail here; treat it like any other out-of-memory.
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
    // HMAC hashes any key longer than its block first, so doing it here gives
    // the same result and keeps the length within OpenSSL's int.
    if (key.size() > 64) {
        Sha256 h;
        h.update(key);
        const auto digest = h.finish();
        return hmac_sha256(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), message);
    }
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // OpenSSL refuses a null key pointer even with length 0, and an empty
    // view may carry one.
    static constexpr unsigned char kNoKey = 0;
    const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
    static constexpr unsigned char kNoMessage = 0;
    const auto* message_bytes =
        message.empty() ? &kNoMessage : reinterpret_cast<const unsigned char*>(message.data());
    // Only allocation can fail with a fixed digest and a valid key.
    if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), message_bytes, message.size(), out.data(), &len) ==
            nullptr ||
        len != out.size())
        throw std::bad_alloc();
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    const auto d = h.finish();
    return hex_lower(d);
}

std::string fnv1a64_hex(std::string_view data) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
    return out;
}

}  // namespace corvane
