/*
 * Turns URL text into an address and a request target, and decides where a redirect may lead.
 * parse_url checks its input step by step and returns at the first thing it refuses; the target
 * then comes from target_of, which resolves dot segments in the path. redirect_location rebuilds
 * the current request as absolute text and resolves the Location against it. Unless the request
 * went to a Unix socket, the result goes through parse_url again, so it meets the same checks as a
 * URL given at first.
 */
#include "http/url.h"
#include "base/text.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace corvane::http {

namespace urls = boost::urls;

namespace {

Error usage(std::string message) {
    return Error{.kind = Error::Kind::Usage, .stage = Error::Stage::Request, .message = std::move(message)};
}

Error refused(std::string message) {
    return Error{.kind = Error::Kind::Redirect, .stage = Error::Stage::Head, .message = std::move(message)};
}

// RFC 3986 5.2.4. Boost.URL 1.81 keeps ".." segments that climb above the
// root ("/../x"); a server would have to guess what they mean.
std::string remove_dot_segments(std::string_view in) {
    // Input is consumed from the front while `out` grows by whole segments. For "/a/b/../c", "/a"
    // and "/b" are appended, "/../" takes "/b" off again and leaves "/c", and the result is
    // "/a/c".
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Only two characters go, so the slash that begins the next segment stays: "/./x"
            // becomes "/x".
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // When no segment is left to drop, rfind gives npos and `out` stays empty, so "/../x"
            // ends as "/x".
            const auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 to pass over the segment's own leading slash; from 0 it would
            // find that slash, append nothing and never finish.
            const auto next = in.find('/', 1);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

std::string target_of(const urls::url_view_base& u) {
    std::string target = u.encoded_path().empty() ? "/" : remove_dot_segments(u.encoded_path());
    if (u.has_query()) target += "?" + std::string(u.encoded_query());
    return target;
}

// The request that got the redirect as an absolute URL, the base a relative
// Location is resolved against.
std::string base_url(const Location& from) {
    const Address& a = from.address;
    // parse_url stores an IPv6 host without brackets, so they are put back here; otherwise its
    // colons would run into the port.
    const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    if (a.scheme == Scheme::Unix) return fmt::format("http://{}{}", host.empty() ? "localhost" : host, from.target);
    return fmt::format("{}://{}:{}{}", a.scheme == Scheme::Https ? "https" : "http", host, a.port, from.target);
}

}  // namespace

std::expected<Location, Error> parse_url(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::unexpected(usage(fmt::format("invalid URL {:?}", text)));
    const urls::url_view& u = *parsed;
    Location out;
    if (text::iequals_ascii(u.scheme(), "http")) {
        out.address.scheme = Scheme::Http;
        out.address.port = 80;
    } else if (text::iequals_ascii(u.scheme(), "https")) {
        out.address.scheme = Scheme::Https;
        out.address.port = 443;
    } else {
        return std::unexpected(usage(fmt::format("unsupported scheme in URL {:?}", text)));
    }
    // Boost.URL 1.81 reads "http://h:x/" as host "h", an empty port and the
    // path "x/"; after an authority a path must begin with "/".
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
        return std::unexpected(usage(fmt::format("bad port in URL {:?}", text)));
    if (u.has_userinfo()) return std::unexpected(usage(fmt::format("user information in URL {:?}", text)));
    switch (u.host_type()) {
        case urls::host_type::name:
        case urls::host_type::ipv4:
        case urls::host_type::ipv6: break;
        default: return std::unexpected(usage(fmt::format("no usable host in URL {:?}", text)));
    }
    const std::string_view host = u.encoded_host_address();
    // Percent-encoded names would need decoding before DNS; nobody sends them.
    if (host.empty() || host.find('%') != std::string_view::npos)
        return std::unexpected(usage(fmt::format("no usable host in URL {:?}", text)));
    out.address.host = text::to_lower_ascii(host);
    if (u.has_port() && !u.port().empty()) {
        const std::string_view port = u.port();
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // "70000" does not fit 16 bits and makes from_chars report an error; "0" parses but is
        // refused as well.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0)
            return std::unexpected(usage(fmt::format("bad port in URL {:?}", text)));
        out.address.port = value;
    }
    out.target = target_of(u);
    return out;
}

std::expected<Location, Error> redirect_location(const Location& from, std::string_view location) {
    auto reference = urls::parse_uri_reference(location);
    if (!reference) return std::unexpected(refused(fmt::format("invalid redirect location {:?}", location)));
    // The parsed base only points into this string, so the string must stay alive until resolve is
    // done.
    const std::string base_text = base_url(from);
    auto base = urls::parse_uri(base_text);
    urls::url resolved;
    if (!base || !urls::resolve(*base, *reference, resolved))
        return std::unexpected(refused(fmt::format("invalid redirect location {:?}", location)));

    if (from.address.scheme == Scheme::Unix) {
        // A network-path reference such as "//other/x" has an authority but no scheme, hence both
        // tests.
        if (reference->has_scheme() || reference->has_authority())
            return std::unexpected(refused(fmt::format("redirect to {:?} leaves the Unix socket", location)));
        return Location{from.address, target_of(resolved)};
    }
    // The Usage error parse_url may give is wrapped as Redirect, so callers can tell a bad
    // Location from a bad URL of their own.
    auto next = parse_url(resolved.buffer());
    if (!next)
        return std::unexpected(refused(fmt::format("redirect to {:?} refused: {}", location, next.error().message)));
    if (from.address.scheme == Scheme::Https && next->address.scheme == Scheme::Http)
        return std::unexpected(refused(fmt::format("redirect from https to http ({:?}) refused", location)));
    return next;
}

}  // namespace corvane::http
