/*
 * Decides where a gateway request goes and relays engine traffic. Registry paths are handed over
 * before the bearer check, since they carry their own credentials; the rest must pass the token
 * check, name an engine port and have a host for it. The proxy then takes a stream slot, reserves
 * memory, reads the whole request body and sends it upstream. The engine's answer comes back
 * through callbacks into a Relay, which joins small pieces into fewer writes. Errors found before
 * the engine's head arrives become a proper error answer, later ones cut the answer short.
 */
#include "gateway/router.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/gateway_error.h"
#include "gateway/registry_v2.h"
#include "modules/engines/engine_tables.h"

namespace corvane::gateway {

namespace asio = boost::asio;

namespace {

// Request headers the proxy sets itself or must not pass on.
constexpr std::array<std::string_view, 5> kNotForwarded = {"host", "authorization", "content-length",
                                                           "accept-encoding", "expect"};

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// When the context supplies engine_host, its result is final and the route table is not consulted.
// Otherwise an unreadable table and an unlisted port both give none, which the caller answers as a
// missing route.
std::optional<std::string> route_host(const GatewayContext& context, std::uint16_t port) {
    if (context.engine_host) return context.engine_host(port);
    auto table = engines::engine_routes_read();
    if (!table) return std::nullopt;
    const auto found = (*table)->find(port);
    if (found == (*table)->end()) return std::nullopt;
    return found->second.host;
}

asio::awaitable<void> answer(http::ResponseWriter& writer, const GatewayError& error) {
    auto sending = writer.send(gateway_error_response(error));
    (void)co_await std::move(sending);
}

// The data token opens every engine path. The scrape token is a fallback for GET on paths ending
// in "/metrics", and a token that is not configured matches nothing. The path comes without its
// query, so "/engine/8000/metrics?x=1" still counts as metrics.
bool authorised(const http::ServerRequest& request, std::string_view path, const GatewayContext& context) {
    const auto token = bearer_token(request.headers);
    if (!token) return false;
    if (const auto data = context.data_token.get(); data && tokens_equal(*token, *data)) return true;
    const bool metrics = request.method == "GET" && path.ends_with("/metrics");
    if (!metrics) return false;
    const auto scrape = context.metrics_scrape_token.get();
    return scrape && tokens_equal(*token, *scrape);
}

std::vector<http::Header> forwarded_request_headers(const std::vector<http::Header>& headers) {
    // Tokens are collected before the loop because a connection header may follow the headers it
    // names. With "connection: x-trace" the x-trace header is dropped wherever it stands.
    const auto tokens = connection_tokens(headers);
    std::vector<http::Header> out;
    out.reserve(headers.size());
    for (const auto& h : headers) {
        if (is_hop_by_hop(h.name, tokens)) continue;
        if (std::ranges::find(kNotForwarded, std::string_view(h.name)) != kNotForwarded.end()) continue;
        out.push_back(h);
    }
    return out;
}

std::vector<http::Header> forwarded_response_headers(const std::vector<http::Header>& received) {
    std::vector<http::Header> headers;
    headers.reserve(received.size());
    // Names are lower-cased first, because the connection and hop-by-hop tests compare them
    // exactly and an engine may write them in any case.
    for (const auto& h : received) headers.push_back({text::to_lower_ascii(h.name), h.value});
    const auto tokens = connection_tokens(headers);
    std::vector<http::Header> out;
    out.reserve(headers.size());
    for (auto& h : headers) {
        // The engine's length is not passed on: the body is written again in pieces that the relay
        // chooses.
        if (is_hop_by_hop(h.name, tokens) || h.name == "content-length") continue;
        out.push_back(std::move(h));
    }
    return out;
}

// What the proxy holds back of the engine's answer while the engine's bytes
// keep coming: the head, and small pieces of body up to kHeldPiece.
class Relay {
public:
    explicit Relay(http::ResponseWriter& writer) : writer_(writer) {}

    void hold(http::ServerHead head) { head_ = std::move(head); }
    // True from the moment the engine's head arrives, whether it is still held or already sent.
    // From then on a separate error answer can no longer be given.
    bool head_seen() const { return head_.has_value() || writer_.head_sent(); }

    // Pieces that came together (several events of one read) leave
    // together, as one chunk.
    asio::awaitable<std::expected<void, std::string>> chunk(std::string_view piece) {
        // With 10000 bytes held, a piece of 6000 is appended (16000 of 16384). A piece of 7000
        // instead sends the 10000 and is then held itself, and one of 20000 sends the 10000 and
        // then goes out directly.
        if (held_.size() + piece.size() <= kHeldPiece) {
            held_.append(piece);
            co_return std::expected<void, std::string>{};
        }
        // What is held must leave before the new piece to keep the body in order. This also sends
        // a waiting head, so the direct write below never comes before it.
        auto flushing = flush(false);
        if (auto flushed = co_await std::move(flushing); !flushed) co_return flushed;
        if (piece.size() <= kHeldPiece) {
            held_.assign(piece);
            co_return std::expected<void, std::string>{};
        }
        auto sending = writer_.send_body(piece);
        co_return co_await std::move(sending);
    }

    // Sends what is held, and the answer's end when `end`.
    asio::awaitable<std::expected<void, std::string>> flush(bool end) {
        // The head takes the held body, and the end if asked for, into a single write. It is moved
        // out and reset before the wait, so a later flush cannot send it twice.
        if (head_) {
            http::ServerHead head = std::move(*head_);
            head_.reset();
            auto sending = writer_.send_head_with(std::move(head), held_, end);
            auto sent = co_await std::move(sending);
            held_.clear();
            co_return sent;
        }
        if (!held_.empty()) {
            auto sending = writer_.send_body(held_);
            auto sent = co_await std::move(sending);
            held_.clear();
            if (!sent) co_return sent;
        }
        // With nothing held and no end wanted, a flush writes nothing, so repeated waits cost no
        // empty chunks.
        if (!end) co_return std::expected<void, std::string>{};
        auto finishing = writer_.finish();
        co_return co_await std::move(finishing);
    }

private:
    // Larger pieces go out at once rather than be copied.
    static constexpr std::size_t kHeldPiece = 16 * 1024;

    // Held by reference: the writer must outlive the relay.
    http::ResponseWriter& writer_;
    std::optional<http::ServerHead> head_{};
    std::string held_{};
};

asio::awaitable<void> proxy(http::ServerRequest& request, http::ResponseWriter& writer, GatewayContext& context,
                            const EngineTarget& target, const std::string& host) {
    auto begun = gateway_stream_begin(*context.streams);
    if (!begun) {
        auto answering = answer(writer, begun.error());
        co_await std::move(answering);
        co_return;
    }
    std::optional<GatewayStreamGuard> stream(std::move(*begun));
    // Gives the stream slot back before the error is written, so a client slow to read the error
    // does not occupy it. On the other paths the slot is kept until the proxy returns.
    auto refuse = [&stream, &writer](GatewayError error) -> asio::awaitable<void> {
        stream.reset();
        auto answering = answer(writer, error);
        co_await std::move(answering);
    };

    http::Request upstream{.method = request.method,
                           .address = {.scheme = http::Scheme::Http, .host = host, .port = target.port},
                           .target = target.upstream_path,
                           .headers = forwarded_request_headers(request.headers)};

    // A declared length over the limit is refused before memory is reserved or any of the body is
    // read.
    if (request.content_length && *request.content_length > kForwardedBodyLimit) {
        auto refusing = refuse(GatewayError::body_too_large(kForwardedBodyLimit));
        co_await std::move(refusing);
        co_return;
    }
    // A body of unknown length reserves the full limit, since it may grow that far. A declared
    // length reserves just that, and a request without a body reserves 0.
    const std::uint64_t reserve = request.content_length.value_or(request.has_body ? kForwardedBodyLimit : 0);
    // The reservation is awaited before the body is read, so the body is not gathered until its
    // memory has been accounted for.
    auto reserving = context.bodies->reserve(reserve);
    auto reservation = co_await std::move(reserving);
    auto reading = request.read_body(kForwardedBodyLimit);
    auto body = co_await std::move(reading);
    if (!body) {
        auto refusing = refuse(body.error().kind == http::BodyError::Kind::TooLarge
                                   ? GatewayError::body_too_large(kForwardedBodyLimit)
                                   : GatewayError::engine_unreachable(
                                         fmt::format("read request body: {}", body.error().message)));
        co_await std::move(refusing);
        co_return;
    }
    // The reservation covers what the body holds, and only until the body
    // has gone upstream: an answer may stream for hours.
    reservation.shrink(body->size());
    // Moved only after the reservation has been shrunk to the body's size, because the size has to
    // be read first.
    upstream.body = std::move(*body);

    // The answer's head and small pieces of body are held back while the
    // engine's bytes keep coming, and go out as soon as the proxy would wait
    // for the engine: a small answer read whole leaves in one write (head,
    // body and end), and a stream still gets each piece as it arrives,
    // those that arrived together in one write.
    Relay relay(writer);
    // The callbacks hold references to the relay and the reservation in this frame. That works
    // because the exchange is awaited here, before either goes away.
    http::BodySink sink;
    sink.on_head = [&relay](const http::Response& head) -> http::BodySink::Step {
        // The head is only stored; it leaves with the first flush, so the start of the body can go
        // with it.
        relay.hold(http::ServerHead{.status = head.status, .headers = forwarded_response_headers(head.headers)});
        co_return std::expected<void, std::string>{};
    };
    sink.on_chunk = [&relay](std::string_view chunk) -> http::BodySink::Step {
        auto passing = relay.chunk(chunk);
        co_return co_await std::move(passing);
    };
    sink.on_wait = [&relay]() -> http::BodySink::Step {
        auto flushing = relay.flush(false);
        co_return co_await std::move(flushing);
    };
    sink.on_sent = [&reservation] { reservation.release(); };
    auto exchanging = http::send_streamed(std::move(upstream), context.upstream, std::move(sink));
    auto exchanged = co_await std::move(exchanging);
    if (!exchanged) {
        // After the head the answer can only be cut: what was held goes
        // out first, as it would have without holding.
        if (relay.head_seen()) {
            auto flushing = relay.flush(false);
            (void)co_await std::move(flushing);
            // Returning without ending the answer keeps the client from taking a cut body for a
            // complete one.
            co_return;
        }
        auto refusing = refuse(GatewayError::engine_unreachable(exchanged.error().to_string()));
        co_await std::move(refusing);
        co_return;
    }
    // A short answer that was never flushed leaves here whole, with head, body and end in one
    // write.
    auto finishing = relay.flush(true);
    (void)co_await std::move(finishing);
}

}  // namespace

asio::awaitable<void> gateway_route_request(http::ServerRequest& request, http::ResponseWriter& writer,
                                            const std::optional<std::string>& peer_node_id, GatewayContext& context) {
    const std::string_view path = path_of(request.target);
    if (path.starts_with("/v2/")) {
        auto handing = handle_registry_request(request, writer, peer_node_id, context);
        co_await std::move(handing);
        co_return;
    }
    std::optional<GatewayError> refusal;
    std::optional<EngineTarget> target;
    std::optional<std::string> host;
    // This test precedes the token check, so such paths get the same answer with or without a
    // valid token.
    if (path.starts_with("/files/")) {
        refusal = GatewayError::no_engine_route();
    } else if (!authorised(request, path, context)) {
        // The token is checked before the target is parsed, so a caller without one cannot learn
        // which ports have an engine.
        refusal = GatewayError::invalid_data_token();
    } else if (target = engine_target(request.target); !target) {
        refusal = GatewayError::no_engine_route();
    } else if (host = route_host(context, target->port); !host) {
        refusal = GatewayError::no_engine_route();
    }
    if (refusal) {
        auto answering = answer(writer, *refusal);
        co_await std::move(answering);
        co_return;
    }
    auto proxying = proxy(request, writer, context, *target, *host);
    co_await std::move(proxying);
}

}  // namespace corvane::gateway
