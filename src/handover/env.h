// The handover environment of a replacement worker: all four variables
// present and valid, or none at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::handover {

struct HandoverEnv {
    std::string generation;
    std::string token;
    std::uint32_t old_pid = 0;
    std::uint16_t gateway_port = 0;
};

// Reads CRVN_HANDOVER_GENERATION, _TOKEN (trimmed, not empty),
// _GATEWAY_PORT (16-bit, not 0) and _OLD_PID (32-bit, not 0) on every call.
std::optional<HandoverEnv> handover_env_read();

// Whether this process is a replacement whose handover has not committed yet;
// after the commit it is an ordinary worker.
bool handover_env_current();

}  // namespace corvane::handover
