// The release-signature public key this executable carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::release {

// The key text built into this executable (embedded_key.cpp), untrimmed.
std::string_view embedded_update_public_key();
// The embedded release-signature public key, trimmed; none when blank.
std::optional<std::string> update_signing_public_key();
std::optional<std::string> signing_key_from_text(std::string_view embedded);

}  // namespace corvane::release
