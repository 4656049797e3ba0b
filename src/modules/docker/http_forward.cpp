// The loopback health probe and the guarded HTTP forward.
#include <array>
#include <charconv>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "framework/join_errors.h"
#include "http/client.h"
#include "http/url.h"
#include "modules/docker/docker_commands.h"
#include "rt/blocking.h"
#include "tls/tls.h"

namespace corvane::docker {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace urls = boost::urls;

namespace {

// A probe is judged by its status alone; this bounds the body that may come with it.
constexpr std::size_t kHealthResponseLimit = 1024 * 1024;

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Used for methods and header names alike. An empty text is refused, as are spaces, colons and
// line breaks, which would change how the request line or header is read.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!is_tchar(c)) return false;
    return true;
}

// Visible ASCII, spaces and tabs; nothing that could end the header line.
bool is_header_value(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

// These follow from the body and the address of each hop. A caller's copy would contradict them,
// above all after a redirect that changes the host or drops the body.
bool is_framing_header(std::string_view name) {
    return text::iequals_ascii(name, "content-length") || text::iequals_ascii(name, "transfer-encoding") ||
           text::iequals_ascii(name, "host");
}

// Other 3xx statuses, 304 for one, are handed to the caller as ordinary answers.
bool is_redirect_status(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string location_url(const http::Location& location) {
    const http::Address& a = location.address;
    const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    return fmt::format("{}://{}:{}{}", a.scheme == http::Scheme::Https ? "https" : "http", host, a.port,
                       location.target);
}

std::string error_chain(const http::Error& error) { return error.to_string(); }

}  // namespace

// Decides whether a URL may be contacted: loopback passes without an entry, link-local is refused
// outright, and anything else needs a matching entry. It runs on the first URL and again on each
// redirect target, so a hop gains no extra reach.
std::expected<void, std::string> http_forward_target_check(
    std::string_view url, const std::vector<docker_api::HttpForwardAllowEntry>& allowed) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return std::unexpected(fmt::format("http_forward: invalid URL {}: {}", url, parsed.error().message()));
    const urls::url_view& u = *parsed;
    const std::string scheme = text::to_lower_ascii(u.scheme());
    if (scheme != "http" && scheme != "https")
        return std::unexpected(fmt::format("http_forward: scheme {} is not allowed (http/https only)", u.scheme()));
    if (!u.has_authority() || u.encoded_host().empty())
        return std::unexpected(std::string("http_forward: URL has no host"));
    // The scheme's default port stands in for an absent or empty one, so that entries with a port
    // can be matched against it.
    std::uint16_t port = scheme == "https" ? 443 : 80;
    if (u.has_port() && !u.port().empty()) {
        const std::string_view text = u.port();
        std::uint16_t value = 0;
        // The 16-bit target makes 65536 an out-of-range error instead of wrapping to 0, and the
        // end test refuses trailing characters.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size())
            return std::unexpected(fmt::format("http_forward: invalid URL {}: invalid port", url));
        port = value;
    }
    std::string host;
    switch (u.host_type()) {
        case urls::host_type::ipv4: {
            const urls::ipv4_address v4 = u.host_ipv4_address();
            host = v4.to_string();
            const auto bytes = v4.to_bytes();
            if (bytes[0] == 169 && bytes[1] == 254)
                return std::unexpected(
                    fmt::format("http_forward: link-local address {} is never an allowed target", host));
            if (bytes[0] == 127) return {};
            break;
        }
        case urls::host_type::ipv6: {
            const urls::ipv6_address v6 = u.host_ipv6_address();
            host = v6.to_string();
            const auto bytes = v6.to_bytes();
            // The mask keeps the top two bits of the second byte, which covers fe80::/10: febf has
            // 0xbf & 0xc0 = 0x80 and is refused, while fec0 gives 0xc0 and goes on.
            if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80)
                return std::unexpected(
                    fmt::format("http_forward: link-local address {} is never an allowed target", host));
            if (v6.is_loopback()) return {};
            break;
        }
        default:
            // The parser keeps a name's case; names compare in lower case.
            host = text::to_lower_ascii(u.host());
            if (host == "localhost") return {};
            break;
    }
    for (const docker_api::HttpForwardAllowEntry& entry : allowed)
        if (entry.host == host && (!entry.port || *entry.port == port)) return {};
    return std::unexpected(fmt::format(
        "http_forward: host {} is not allowed — add it to CRVN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)", host));
}

asio::awaitable<ModuleResult> health_check(HealthCheckPayload payload, rt::Clock& clock) {
    // The path goes out as the request target of a connection to 127.0.0.1:
    // spliced into a URL text, "@169.254.169.254/..." would turn the loopback
    // address into user information and send the probe elsewhere.
    if (!payload.path.starts_with('/')) co_return std::unexpected(ModuleError::bad_payload("path must begin with /"));
    // The cap keeps the milliseconds within 64 bits when they are converted to nanoseconds; a huge
    // timeout_ms would otherwise overflow into a wrong deadline.
    const auto deadline =
        rt::deadline_after(clock.now(), std::chrono::milliseconds(static_cast<std::int64_t>(
                                            std::min<std::uint64_t>(payload.timeout_ms, INT64_MAX / 1'000'000))));
    for (;;) {
        http::Request probe{
            .method = "GET",
            .address = http::Address{.scheme = http::Scheme::Http, .host = "127.0.0.1", .port = payload.port},
            .target = payload.path};
        http::Options options{.deadline = kHealthRequestTimeout, .max_response_bytes = kHealthResponseLimit};
        auto probing = http::send(std::move(probe), std::move(options));
        auto answer = co_await std::move(probing);
        // A refused connection, a failed exchange and a status outside 2xx are treated alike: not
        // healthy yet, try again.
        if (answer && answer->status >= 200 && answer->status <= 299) co_return bj::value(nullptr);
        // Tested after the probe, so even a timeout_ms of 0 gets one attempt. The last attempt may
        // start just before the deadline, so the call can run past it by that request's own
        // time-out.
        if (clock.now() >= deadline)
            co_return std::unexpected(ModuleError::failed(fmt::format("health check on port {}{} timed out after {}ms",
                                                                      payload.port, payload.path, payload.timeout_ms)));
        auto sleeping = clock.sleep_for(kHealthProbePeriod);
        co_await std::move(sleeping);
    }
}

asio::awaitable<ModuleResult> http_forward(HttpForwardPayload payload,
                                           std::vector<docker_api::HttpForwardAllowEntry> allowed) {
    // Everything the caller supplied is checked before the first connection, and faults found here
    // are reported as bad payload; later ones count as failed.
    if (auto checked = http_forward_target_check(payload.url, allowed); !checked)
        co_return std::unexpected(ModuleError::bad_payload(std::move(checked.error())));
    if (!is_token(payload.method))
        co_return std::unexpected(
            ModuleError::bad_payload(fmt::format("method: invalid HTTP method {:?}", payload.method)));
    std::vector<http::Header> headers;
    for (const auto& [name, value] : payload.headers) {
        if (!is_token(name))
            co_return std::unexpected(
                ModuleError::bad_payload(fmt::format("header name {}: invalid HTTP header name", name)));
        if (is_framing_header(name))
            co_return std::unexpected(
                ModuleError::bad_payload(fmt::format("header name {}: set by the worker itself", name)));
        if (!is_header_value(value))
            co_return std::unexpected(
                ModuleError::bad_payload(fmt::format("header value {}: invalid HTTP header value", name)));
        headers.push_back({name, value});
    }
    auto location = http::parse_url(payload.url);
    if (!location)
        co_return std::unexpected(ModuleError::failed(fmt::format("http client: {}", location.error().message)));
    std::string method = payload.method;
    std::string body;
    // Other methods go out without a body, and what the payload carried is ignored.
    if (method == "POST" || method == "PUT" || method == "PATCH") body = std::move(payload.body);

    // The command's own time limit bounds the whole chain of hops.
    unsigned followed = 0;
    for (;;) {
        // Method, headers and body are copied, not moved, because a redirect may have to send them
        // again.
        http::Request request{.method = method,
                              .address = location->address,
                              .target = location->target,
                              .headers = headers,
                              .body = body};
        http::Options options{.deadline = kForwardTimeout, .max_response_bytes = http::kNoSizeCap};
        if (location->address.scheme == http::Scheme::Https) {
            // Made for each hop on the blocking pool: it reads the trust
            // store, and the store's files may change while the worker runs.
            auto job = [] { return tls::trust_store_client_config_blocking(); };
            auto made = co_await rt::blocking(std::move(job), worker_error_from_join);
            if (!made)
                co_return std::unexpected(
                    ModuleError::failed(fmt::format("http_forward: {}", made.error().to_string())));
            options.tls = std::move(*made);
        }
        // Fresh for each hop, so a redirect's body never mixes into the final answer. Both are
        // shared with the sink's callbacks, which are moved into the exchange while this loop
        // still reads the results.
        auto collected = std::make_shared<std::string>();
        auto cap_hit = std::make_shared<bool>(false);
        http::BodySink sink;
        sink.on_head = [cap_hit](const http::Response& head) -> http::BodySink::Step {
            if (const std::string* length = head.header("Content-Length")) {
                std::uint64_t declared = 0;
                const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
                // Refuses an oversized answer before its body is read. A malformed length is
                // ignored here, and a redirect is let through because its body is not returned;
                // on_chunk still counts the bytes of both.
                if (ec == std::errc() && end == length->data() + length->size() && declared > kForwardBodyCap &&
                    !is_redirect_status(head.status)) {
                    *cap_hit = true;
                    co_return std::unexpected(std::string("cap"));
                }
            }
            co_return std::expected<void, std::string>{};
        };
        sink.on_chunk = [collected, cap_hit](std::string_view chunk) -> http::BodySink::Step {
            // Tested before appending, so the collected text never exceeds the cap; a body of
            // exactly kForwardBodyCap bytes is accepted.
            if (collected->size() + chunk.size() > kForwardBodyCap) {
                *cap_hit = true;
                co_return std::unexpected(std::string("cap"));
            }
            collected->append(chunk);
            co_return std::expected<void, std::string>{};
        };
        auto sending = http::send_streamed(std::move(request), std::move(options), std::move(sink));
        auto answer = co_await std::move(sending);
        // Read before the answer's own error, so that a stop made by the sink is reported as the
        // cap and not as a broken transfer.
        if (*cap_hit)
            co_return std::unexpected(ModuleError::failed(
                fmt::format("http_forward: response body exceeds the {}-byte cap", kForwardBodyCap)));
        if (!answer) {
            if (answer.error().stage == http::Error::Stage::Body)
                co_return std::unexpected(
                    ModuleError::failed(fmt::format("http_forward body: {}", answer.error().message)));
            co_return std::unexpected(
                ModuleError::failed(fmt::format("http_forward: {}", error_chain(answer.error()))));
        }
        const std::string* next = answer->header("Location");
        // A redirect status without a Location header falls through and is returned as the reply.
        if (is_redirect_status(answer->status) && next != nullptr) {
            // Exactly kForwardMaxRedirects hops are followed; one more redirect fails the command.
            if (followed >= kForwardMaxRedirects)
                co_return std::unexpected(ModuleError::failed(
                    fmt::format("http_forward: error following redirect: http_forward: more than {} redirects",
                                kForwardMaxRedirects)));
            auto reference = urls::parse_uri_reference(*next);
            urls::url resolved;
            const std::string base_text = location_url(*location);
            auto base = urls::parse_uri(base_text);
            if (!reference || !base || !urls::resolve(*base, *reference, resolved))
                co_return std::unexpected(ModuleError::failed(
                    fmt::format("http_forward: error following redirect: invalid redirect location {:?}", *next)));
            const std::string target_url(resolved.buffer());
            if (auto checked = http_forward_target_check(target_url, allowed); !checked)
                co_return std::unexpected(ModuleError::failed(
                    fmt::format("http_forward: error following redirect: redirect refused: {}", checked.error())));
            auto hop = http::parse_url(target_url);
            if (!hop)
                co_return std::unexpected(ModuleError::failed(
                    fmt::format("http_forward: error following redirect: {}", hop.error().message)));
            // A POST answered with 302 continues as a GET without a body. A PUT answered with 302
            // stays a PUT with its body, and 307 and 308 keep both for any method.
            if (answer->status == 303 || ((answer->status == 301 || answer->status == 302) && method == "POST")) {
                method = "GET";
                body.clear();
            }
            location = std::move(hop);
            ++followed;
            continue;
        }
        bj::object reply_headers;
        // Names are lowered, so repeats of a header share one key and the last value stays. Values
        // with bytes outside printable ASCII and tab are left out of the reply.
        for (const http::Header& h : answer->headers)
            if (is_header_value(h.value)) reply_headers[text::to_lower_ascii(h.name)] = h.value;
        bj::object reply;
        reply["status"] = answer->status;
        reply["headers"] = std::move(reply_headers);
        // JSON strings must be UTF-8 while a response body can be any bytes, so a binary body does
        // not come back byte for byte.
        reply["body"] = text::utf8_lossy(*collected);
        co_return bj::value(std::move(reply));
    }
}

}  // namespace corvane::docker
