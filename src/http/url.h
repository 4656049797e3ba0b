// URLs for the HTTP client: an absolute http(s) URL into an address and an
// origin-form target, and the rules for where a redirect may lead.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/message.h"

namespace corvane::http {

struct Location {
    Address address;
    std::string target;  // path and query; "/" when the URL has no path
};

// "http://" or "https://", a host (names lower-cased, IPv6 in brackets), an
// optional port and an optional path and query; the fragment is dropped.
// User information, other schemes and unparsable text give Usage.
std::expected<Location, Error> parse_url(std::string_view url);

// The request a redirect's Location leads to, resolved against the request
// that got it (relative references included). Redirect when it leads to a
// scheme other than http or https, from https to http, or off a Unix socket's
// own origin.
std::expected<Location, Error> redirect_location(const Location& from, std::string_view location);

}  // namespace corvane::http
