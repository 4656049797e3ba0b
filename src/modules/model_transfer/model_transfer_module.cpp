/*
 * Answers two commands: one reports the local listener's record and counters, the other asks a
 * remote host for the probe path and sorts the result into a code, a detail and an optional HTTP
 * status. A probe passes from payload decoding through host checking to probe_steps, which races a
 * timer set to the same deadline. Whichever ends first decides the Outcome that
 * probe_model_transfer turns into a reply with the elapsed time. The module object itself keeps
 * just the host lookup, so probes share no changing state here.
 */
#include "modules/model_transfer/model_transfer_module.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listener_slots.h"
#include "gateway/model_transfer_listener.h"
#include "json/decode.h"
#include "rt/select.h"

namespace corvane::model_transfer {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::ip::tcp;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whole milliseconds since `start`, rounded down: 1.9 ms gives 1. A clock that reads earlier than
// `start` gives 0, since a negative count would turn into a huge unsigned number.
std::uint64_t elapsed_ms(rt::Clock& clock, rt::Clock::time_point start) {
    const auto elapsed = clock.now() - start;
    if (elapsed <= rt::Clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint64_t>(ms);
}

// The timeout is taken as sent; probe_model_transfer brings it into range later, so a value
// outside the limits does not fail the command.
std::expected<ProbeRequest, ModuleError> decode_probe_request(const bj::value& payload) {
    ProbeRequest p;
    auto error = json::read_record(payload, {.name = "ProbeRequest", .deny_unknown_fields = true, .positional = true},
                                   {{"host", json::Presence::required, json::into(p.host, json::read_string)},
                                    {"port", json::Presence::required, json::into(p.port, json::read_u16)},
                                    {"timeoutMs", json::Presence::required, json::into(p.timeout_ms, json::read_u64)}});
    return decoded_payload(std::move(error), std::move(p));
}

// How the steps ended, without the latency, which the caller measures. A "timeout" with an empty
// detail is a signal to the caller, which knows the timeout in milliseconds and writes the text.
struct Outcome {
    std::string code;
    std::string detail;
    std::optional<std::uint16_t> http_status{};
};

// Resolve, connect, write and read: the part the one deadline bounds.
asio::awaitable<Outcome> probe_steps(std::string host, std::string authority, std::uint16_t port,
                                     rt::Clock::time_point deadline, rt::Clock* clock, http::HostLookup lookup) {
    auto resolving = http::resolve_host(host, deadline, *clock, std::move(lookup));
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        if (resolved.error() == asio::error::timed_out) co_return Outcome{"timeout", ""};
        co_return Outcome{"dns_error", fmt::format("cannot resolve {}: {}", authority, resolved.error().message())};
    }
    // A lookup can succeed with an empty list; without this test the loop below would not run and
    // `last` would hold no error to report.
    if (resolved->empty()) co_return Outcome{"dns_error", fmt::format("{} resolved to no address", authority)};

    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::system::error_code last;
    bool connected = false;
    // Addresses are tried in the order given until one connects. A failed attempt can leave the
    // socket open for its address family, so it is closed first and async_connect opens it anew,
    // as when an IPv4 address follows an IPv6 one.
    for (const auto& address : *resolved) {
        boost::system::error_code ignored;
        if (socket.is_open()) socket.close(ignored);
        auto connecting = socket.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
        const auto [ec] = co_await std::move(connecting);
        if (!ec) {
            connected = true;
            break;
        }
        last = ec;
    }
    if (!connected) {
        std::string code = "network_error";
        // This timeout comes from the connect call itself, not from the deadline; its detail is
        // filled in, so the caller passes it on unchanged.
        if (last == asio::error::timed_out) code = "timeout";
        if (last == asio::error::connection_refused) code = "connection_refused";
        co_return Outcome{code, fmt::format("cannot connect to {}: {}", authority, last.message())};
    }

    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kProbePath, authority);
    auto writing = asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (const auto [ec, n] = co_await std::move(writing); ec)
        co_return Outcome{"network_error", fmt::format("cannot write to {}: {}", authority, ec.message())};

    std::string head;
    std::array<char, kProbeHeaderCap> chunk{};
    // The whole head is searched after each read, so a blank line split between two reads is still
    // found. The search also comes before the size test, so a head that ends exactly at the cap is
    // accepted.
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Getting past this test leaves room for at least one byte: 4095 bytes held leave 1. A
        // zero-length read would add nothing and the loop would not advance.
        if (head.size() >= kProbeHeaderCap) {
            co_return Outcome{"unexpected_http",
                              fmt::format("HTTP response header from {} exceeds {} bytes", authority, kProbeHeaderCap)};
        }
        // Never more than the cap holds: an endless head costs no more.
        const std::size_t room = kProbeHeaderCap - head.size();
        auto reading = socket.async_read_some(asio::buffer(chunk.data(), room), asio::as_tuple(asio::use_awaitable));
        const auto [ec, n] = co_await std::move(reading);
        // The bytes are kept before the error is looked at; an end of stream then just ends the
        // loop and what has arrived is judged. A peer that closes without sending leaves an empty
        // head, which counts as an invalid HTTP response.
        head.append(chunk.data(), n);
        if (ec == asio::error::eof) break;
        if (ec) co_return Outcome{"network_error", fmt::format("cannot read from {}: {}", authority, ec.message())};
    }
    const auto status = probe_status_of(head);
    if (status == 204)
        co_return Outcome{"available", fmt::format("{} returned the model-transfer probe response", authority), 204};
    if (status)
        co_return Outcome{"unexpected_http", fmt::format("{} returned {} instead of HTTP 204", authority, *status),
                          status};
    co_return Outcome{"unexpected_http",
                      fmt::format("{} returned {} instead of HTTP 204", authority, "an invalid HTTP response")};
}

class ModelTransferModule final : public CommandModule {
public:
    explicit ModelTransferModule(http::HostLookup lookup) : lookup_(std::move(lookup)) {}

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    // The parameters are taken by value because the coroutine needs them across its waits:
    // `context` keeps alive the clock that the probe uses by reference.
    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (command == kCmdStatus) co_return model_transfer_status_reply();
        if (command == kCmdProbe) {
            auto request = decode_probe_request(payload);
            if (!request) co_return std::unexpected(request.error());
            auto probing = probe_model_transfer(std::move(*request), *context->clock, lookup_);
            const ProbeReply reply = co_await std::move(probing);
            co_return probe_reply_to_json(reply);
        }
        co_return std::unexpected(ModuleError::bad_payload(fmt::format("unsupported command: {}", command)));
    }

    ModuleCapability capability(const ModuleContext&) const override {
        return {kModuleName, true, std::string(kCapabilityDetail)};
    }

private:
    http::HostLookup lookup_;
};

}  // namespace

bj::value probe_reply_to_json(const ProbeReply& reply) {
    bj::object o;
    o["code"] = reply.code;
    o["detail"] = reply.detail;
    o["latencyMs"] = reply.latency_ms;
    if (reply.http_status)
        o["httpStatus"] = *reply.http_status;
    else
        o["httpStatus"] = nullptr;
    return o;
}

std::optional<std::uint16_t> probe_status_of(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!text::is_valid_utf8(line)) line = {};
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The second field between runs of white space.
    std::size_t at = 0;
    // For "HTTP/1.1 204 No Content" the first pass steps over "HTTP/1.1" and the second stops at
    // offset 9, the start of "204". A line with a single word runs out before the second field and
    // has no status.
    for (int field = 0; field < 2; ++field) {
        while (at < line.size() && is_space(line[at])) ++at;
        if (at == line.size()) return std::nullopt;
        if (field == 1) break;
        while (at < line.size() && !is_space(line[at])) ++at;
    }
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::string_view word = line.substr(at, end - at);
    std::uint16_t status = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
    // The whole word must be a number that fits 16 bits: "204x" stops early and "70000" overflows,
    // so both give none.
    if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
    return status;
}

std::optional<std::string> probe_host(std::string_view host) {
    std::string_view h = text::trim(host);
    // Brackets come off so that the resolver gets the plain address; probe_authority puts them
    // back when the host holds ':'. "[fe80::1]" becomes "fe80::1", while "[]" becomes empty and is
    // refused below.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty() || h.size() > 253) return std::nullopt;
    // Refusing white space also keeps a line break out of the Host header that probe_steps builds
    // from this text.
    for (const char c : h)
        if (is_space(c) || c == '/' || c == '?' || c == '#') return std::nullopt;
    if (h.find("://") != std::string_view::npos) return std::nullopt;
    return std::string(h);
}

std::string probe_authority(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

bj::value model_transfer_status_reply() {
    gateway::ModelTransferListenerState copy;
    // The record is copied, so the reply is built after the read handle is gone. When it cannot be
    // read the command still answers, with the state given as starting and the port and connection
    // limit looked up afresh.
    if (auto record = gateway::model_transfer_listener_state().read()) {
        copy = **record;
    } else {
        copy = {.state = std::string(gateway::kStateStarting),
                .detail = std::string("listener state lock is unavailable"),
                .configured_port = gateway::model_transfer_port_from_env(),
                .bound_port = std::nullopt,
                .max_connections = gateway::model_transfer_max_connections()};
    }
    // The counters are atomics, read without the record's lock.
    const auto& slots = gateway::model_transfer_slots();
    bj::object o;
    o["state"] = copy.state;
    o["configuredPort"] = copy.configured_port;
    if (copy.bound_port)
        o["boundPort"] = *copy.bound_port;
    else
        o["boundPort"] = nullptr;
    if (copy.detail)
        o["detail"] = *copy.detail;
    else
        o["detail"] = nullptr;
    o["activeConnections"] = slots.active();
    o["rejectedConnections"] = slots.rejected();
    o["maxConnections"] = copy.max_connections;
    return o;
}

asio::awaitable<ProbeReply> probe_model_transfer(ProbeRequest request, rt::Clock& clock, http::HostLookup lookup) {
    const auto start = clock.now();
    const auto host = probe_host(request.host);
    if (!host) {
        co_return ProbeReply{.code = "invalid_address",
                             .detail = "host must be a bare IP address or DNS name",
                             .latency_ms = elapsed_ms(clock, start)};
    }
    const std::uint64_t timeout_ms = std::clamp(request.timeout_ms, kProbeTimeoutMinMs, kProbeTimeoutMaxMs);
    const std::string authority = probe_authority(*host, request.port);
    const auto deadline = rt::deadline_after(start, std::chrono::milliseconds(timeout_ms));
    auto steps = probe_steps(*host, authority, request.port, deadline, &clock, std::move(lookup));
    auto expiry = clock.sleep_until(deadline);
    auto raced = rt::race_biased(std::move(steps), std::move(expiry));
    auto outcome = co_await std::move(raced);
    Outcome result;
    if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
    // Both ways to run out of time get the same text: the timer won the race, or the lookup
    // reported the deadline first. The clamped limit is named, so a request for 50 ms reads
    // "within 100 ms".
    if (outcome.index() == 1 || (result.code == "timeout" && result.detail.empty()))
        result = Outcome{"timeout", fmt::format("{} did not answer within {} ms", authority, timeout_ms)};
    co_return ProbeReply{.code = std::move(result.code),
                         .detail = std::move(result.detail),
                         .latency_ms = elapsed_ms(clock, start),
                         .http_status = result.http_status};
}

std::shared_ptr<const CommandModule> make_model_transfer_module(http::HostLookup lookup) {
    return std::make_shared<ModelTransferModule>(std::move(lookup));
}

}  // namespace corvane::model_transfer
