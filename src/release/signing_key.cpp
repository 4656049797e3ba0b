/*
 * Trims the key text built into the executable and treats blank text as carrying no key, so
 * callers get none, not an empty string.
 */
#include "release/signing_key.h"

#include "base/text.h"

namespace corvane::release {

std::optional<std::string> signing_key_from_text(std::string_view embedded) {
    const std::string_view key = text::trim(embedded);
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::optional<std::string> update_signing_public_key() { return signing_key_from_text(embedded_update_public_key()); }

}  // namespace corvane::release
