// Streaming SHA-256 over OpenSSL, for hashing data while it flows, and
// HMAC-SHA-256 over one message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    // Ends the computation; the object must not be updated afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// HMAC-SHA-256 (RFC 2104) of `message` under `key`; a key longer than the
// 64-byte block is hashed first, an empty key is allowed.
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view data);

// 64-bit FNV-1a as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view data);

}  // namespace corvane
