// The rules the router applies to what a client sends, as plain functions
// over texts: the bearer token, the hop-by-hop headers and the engine
// target. Outside input: each has a fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corvane::gateway {

// The token of the first "authorization" header: visible ASCII, the scheme
// "bearer" in any case before the first blank, the rest trimmed and not
// empty. Otherwise none.
std::optional<std::string> bearer_token(const std::vector<http::Header>& headers);

// Different lengths differ at once; equal lengths are compared in time that
// does not depend on where they differ.
bool tokens_equal(std::string_view presented, std::string_view expected);

// The lower-cased, trimmed, non-empty pieces of every visible-ASCII
// "connection" header, in order.
std::vector<std::string> connection_tokens(const std::vector<http::Header>& headers);

// One of the nine hop-by-hop names, or a name the connection tokens list
// (names are lower case).
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& tokens);

struct EngineTarget {
    std::uint16_t port = 0;
    // From the "/" after the port on, query included.
    std::string upstream_path;
    friend bool operator==(const EngineTarget&, const EngineTarget&) = default;
};

// "/engine/<port>/<rest>" with a decimal 16-bit port; none otherwise.
std::optional<EngineTarget> engine_target(std::string_view target);

}  // namespace corvane::gateway
