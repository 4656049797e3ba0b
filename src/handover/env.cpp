/*
 * Builds the handover environment from four variables and yields nothing if one is missing or
 * invalid, so callers never see a partial set.
 */
#include "handover/env.h"

#include <charconv>

#include "base/text.h"
#include "config.h"
#include "handover/flags.h"

namespace corvane::handover {

namespace {

// T sets the width asked of the parser: 16 bits for the port, 32 for the pid. Zero is refused
// along with unparsable text.
template <class T>
std::optional<T> nonzero_decimal(const char* name) {
    const auto v = env_utf8(name);
    if (!v) return std::nullopt;
    const auto parsed = parse_decimal<T>(*v);
    if (!parsed || *parsed == 0) return std::nullopt;
    return parsed;
}

std::optional<std::string> trimmed_nonempty(const char* name) {
    const auto v = env_utf8(name);
    if (!v) return std::nullopt;
    const std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::optional<HandoverEnv> handover_env_read() {
    auto generation = trimmed_nonempty("CRVN_HANDOVER_GENERATION");
    auto token = trimmed_nonempty("CRVN_HANDOVER_TOKEN");
    const auto port = nonzero_decimal<std::uint16_t>("CRVN_HANDOVER_GATEWAY_PORT");
    const auto pid = nonzero_decimal<std::uint32_t>("CRVN_HANDOVER_OLD_PID");
    if (!generation || !token || !port || !pid) return std::nullopt;
    return HandoverEnv{std::move(*generation), std::move(*token), *pid, *port};
}

bool handover_env_current() {
    // The variables can outlast the handover, so the committed flag is tested first and ends the
    // replacement role.
    return !handover_committed().load(std::memory_order_acquire) && handover_env_read().has_value();
}

}  // namespace corvane::handover
