// What LAN discovery hands to enrollment and to the connection loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// A controller's policy for enrollment without a token.
enum class EnrollmentMode : std::uint8_t { Disabled, Approval, Automatic };

// An accepted announce.
struct DiscoveredController {
    std::string host;
    std::string spki_pin;
    std::optional<std::string> enrollment_expires_at;
    std::uint16_t mtls_port = 0;
    EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
};

}  // namespace corvane
