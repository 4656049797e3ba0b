// Identifiers from the secure random source.
#pragma once

#include <expected>
#include <string>

namespace corvane {

// A version-4 UUID, 8-4-4-4-12 lower-case hex; none when the random source fails.
std::expected<std::string, std::string> random_uuid_v4();

}  // namespace corvane
