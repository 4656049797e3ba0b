// Streaming SHA-256 over OpenSSL, for hashing data while it flows.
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

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view data);

// 64-bit FNV-1a as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view data);

}  // namespace corvane
