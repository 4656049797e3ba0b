// The Beast unit of the HTTP client. The three stream types are instantiated
// here once, and only for their byte operations (connect, handshake, read
// some, write): requests are written as bytes (message.cpp) and responses
// are parsed by one non-template parser fed from a buffer, so no Beast HTTP
// operation is instantiated per stream.
#include "http/client.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "http/resolve.h"
#include "rt/continuation.h"
#include "http/url.h"
#include "tls/tls.h"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Completions only resume the exchange's coroutine (rt/continuation.h).
const auto use_tuple = rt::as_continuation(asio::as_tuple(asio::use_awaitable));
// The bound on one response head for send and send_streamed; start_parser lowers it when the
// caller's cap on the whole response is smaller. TransferClient takes its own limit from its
// options.
constexpr std::size_t kHeaderLimit = 1024 * 1024;
// Reads are large so a download moves in few system calls; the buffer is
// reused, so the cost is one allocation per exchange.
constexpr std::size_t kReadSize = 256 * 1024;
// An exchange starts with small reads and doubles them while they come back
// full, so a small answer does not cost a large allocation (and the heap
// consolidation it brings) while a download soon reads kReadSize.
constexpr std::size_t kFirstReadSize = 16 * 1024;
// Bounds what an announced length may reserve up front.
constexpr std::size_t kMaxReserve = 64 * 1024 * 1024;

// The first matching test wins, so the order matters. Time-outs and size limits keep their own
// kind at any stage. After them, whatever else goes wrong in the handshake is Tls: a connection
// reset there carries no os_error, while the same reset during a body read is Os with its errno.
// Lookup errors that are not system errors become Resolve, and what is left, such as HTTP parse
// errors, is Protocol.
Error classify(Error::Stage stage, const error_code& ec) {
    Error e{.stage = stage, .message = ec.message()};
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        e.kind = Error::Kind::TimedOut;
        e.os_error = ETIMEDOUT;
    } else if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit ||
               ec == bhttp::error::buffer_overflow) {
        e.kind = Error::Kind::TooLarge;
    } else if (stage == Error::Stage::Handshake || ec.category() == asio::error::get_ssl_category() ||
               ec.category() == asio::ssl::error::get_stream_category()) {
        e.kind = Error::Kind::Tls;
    } else if (ec.category() == asio::error::get_system_category()) {
        e.kind = Error::Kind::Os;
        e.os_error = ec.value();
    } else if (ec == asio::error::eof) {
        e.kind = Error::Kind::Closed;
    } else if (stage == Error::Stage::Resolve) {
        e.kind = Error::Kind::Resolve;
    } else {
        e.kind = Error::Kind::Protocol;
    }
    return e;
}

Error too_large(Error::Stage stage, std::size_t cap) {
    return Error{
        .kind = Error::Kind::TooLarge, .stage = stage, .message = fmt::format("response exceeds {} bytes", cap)};
}

Error usage(std::string message) {
    return Error{.kind = Error::Kind::Usage, .stage = Error::Stage::Request, .message = std::move(message)};
}

// One connection's byte stream, whatever carries it. Every operation is
// bounded by the expiry set last.
class Transport {
public:
    virtual ~Transport() = default;
    // The time is absolute and stays in force until it is set again, so callers set it anew before
    // an operation that deserves fresh time. An operation that runs into it ends with
    // beast::error::timeout.
    virtual void expires_at(Clock::time_point at) = 0;
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) = 0;
    // Two buffers, so that head and body leave in one gathered write; either may be empty. They
    // are views: the memory behind them must stay in place until the write completes.
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> write(std::array<asio::const_buffer, 2> data) = 0;
    virtual void shutdown() = 0;
    // Ends the pending operations with operation_aborted.
    virtual void cancel() = 0;
};

// The stream is public because connecting is not part of Transport: async_connect runs on it
// directly, and the object is used through the base class afterwards.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(const asio::any_io_executor& executor) : stream(executor) {}
    void expires_at(Clock::time_point at) override { stream.expires_at(at); }
    asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
        co_return co_await stream.async_read_some(into, use_tuple);
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> write(std::array<asio::const_buffer, 2> data) override {
        // async_write repeats partial sends until both buffers are out or an error ends it,
        // whereas read_some returns with the first bytes that arrive.
        co_return co_await asio::async_write(stream, data, use_tuple);
    }
    void shutdown() override {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    // The interrupted operation still completes through its own coroutine, so its buffers must
    // outlive this call. An error from the cancel itself is dropped, as there is no caller to act
    // on it.
    void cancel() override {
        error_code ignored;
        stream.socket().cancel(ignored);
    }
    beast::tcp_stream stream;
};

class TlsTransport final : public Transport {
public:
    TlsTransport(const asio::any_io_executor& executor, asio::ssl::context& context) : stream(executor, context) {}
    // The timer belongs to the TCP stream under the TLS layer. Set there, it bounds the socket
    // reads and writes that one TLS operation causes, including those of the handshake.
    void expires_at(Clock::time_point at) override { beast::get_lowest_layer(stream).expires_at(at); }
    asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
        co_return co_await stream.async_read_some(into, use_tuple);
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> write(std::array<asio::const_buffer, 2> data) override {
        co_return co_await asio::async_write(stream, data, use_tuple);
    }
    // One request per connection: the TCP shutdown ends it without waiting
    // for the peer's close_notify.
    void shutdown() override {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    void cancel() override {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().cancel(ignored);
    }
    beast::ssl_stream<beast::tcp_stream> stream;
};

// The same shape as TcpTransport over a local socket. basic_stream supplies the expiry that a
// plain Asio socket lacks, so the code above it can treat all three transports alike.
class UnixTransport final : public Transport {
public:
    using Stream = beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy>;
    explicit UnixTransport(const asio::any_io_executor& executor) : stream(executor) {}
    void expires_at(Clock::time_point at) override { stream.expires_at(at); }
    asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
        co_return co_await stream.async_read_some(into, use_tuple);
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> write(std::array<asio::const_buffer, 2> data) override {
        co_return co_await asio::async_write(stream, data, use_tuple);
    }
    void shutdown() override {
        error_code ignored;
        stream.socket().shutdown(local::socket::shutdown_both, ignored);
    }
    void cancel() override {
        error_code ignored;
        stream.socket().cancel(ignored);
    }
    Stream stream;
};

// The response parser: the head into a Response, the body handed out as
// views into the input buffer, valid until that buffer is consumed.
class ResponseParser final : public bhttp::basic_parser<false> {
public:
    Response head;
    // One put can find several pieces, for instance from several chunks of a chunked body; they
    // are kept in arrival order. Whoever drives the parser clears them before the buffer behind
    // them is consumed.
    std::vector<std::string_view> pieces;

private:
    // basic_parser requires this hook of each derived class, but a response parser does not call
    // it. The other empty hooks below carry nothing that a Response keeps.
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
        head.status = static_cast<std::uint16_t>(code);
        head.reason = std::string(reason);
    }
    // A header that occurs twice gives two entries in the order received; nothing is merged here.
    // Name and value are copied, since the parser's views end with the input buffer's contents.
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        head.headers.push_back({std::string(name), std::string(value)});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        pieces.emplace_back(body.data(), body.size());
        // Reporting the full size tells the parser that the bytes were taken, so put counts them
        // as used and goes on. A smaller number would make it offer the rest again.
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        // Only the data of a chunk arrives here; the size lines have been stripped by the parser.
        // The readers can therefore treat chunked and plain bodies the same way.
        pieces.emplace_back(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// The statuses that name a new place to repeat the request. Others in the 3xx range, such as 304,
// are handed back as ordinary answers, and so is one of these when it comes without a Location
// header.
bool is_followed_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One exchange on one connection: the request out, the response head in, and
// then its body either collected or handed to a sink.
class Exchange {
public:
    // The options are held by reference and must outlive the exchange; run keeps them in its
    // coroutine frame for that. The deadline is fixed here, so it does not restart as the exchange
    // moves from writing to reading.
    Exchange(std::unique_ptr<Transport> transport, const Options& options, Clock::time_point deadline)
        : transport_(std::move(transport)), options_(options), deadline_(deadline) {}
    // Runs on each way out, whether by error, redirect or completed body. The connection is
    // therefore not reused, and bytes left unread on it do not matter.
    ~Exchange() { transport_->shutdown(); }

    asio::awaitable<std::expected<void, Error>> write(const std::string& head, const std::string& body) {
        // One expiry covers the whole write of head and body. With an io_timeout of 10 s, a large
        // upload has to finish within those 10 s, while reads get a fresh expiry each time.
        transport_->expires_at(io_deadline());
        const std::array<asio::const_buffer, 2> data{asio::buffer(head), asio::buffer(body)};
        auto [ec, written] = co_await transport_->write(data);
        (void)written;
        if (ec) co_return std::unexpected(classify(Error::Stage::Write, ec));
        co_return std::expected<void, Error>{};
    }

    // Reads up to the end of the final (non-1xx) head and checks it against
    // the cap; on return parser().head holds it.
    asio::awaitable<std::expected<void, Error>> read_head(bool head_request) {
        const std::size_t cap = options_.max_response_bytes;
        for (;;) {
            // A new parser for each head, but the same buffer: if a 100 and the 200 behind it
            // arrive in one read, the first pass consumes the 100 and the second finds the 200
            // already buffered.
            start_parser(head_request);
            while (!parser_->is_header_done()) {
                auto step = co_await parse_step(Error::Stage::Head, nullptr);
                if (!step) co_return std::unexpected(std::move(step.error()));
                // Consuming at once is fine while reading a head, because the parser has copied
                // the fields into strings. Body bytes behind the head stay in the buffer, since
                // the parser is not eager yet and stops at the end of the head.
                finish_step();
            }
            // Interim answers (100 Continue, 103) precede the real one.
            const std::uint16_t status = parser_->head.status;
            if (status < 100 || status >= 200 || status == 101) break;
        }
        const auto& head = parser_->head;
        const auto standard = bhttp::int_to_status(head.status);
        const std::string_view standard_reason = standard == bhttp::status::unknown
                                                     ? std::string_view()
                                                     : std::string_view(bhttp::obsolete_reason(standard));
        // The head counts against the cap together with the body. The standard reason phrase for
        // the status goes along with the received one; for a status unknown to Beast it is empty.
        const std::size_t estimate = head_estimate(head.reason, head.headers, standard_reason);
        if (estimate > cap) co_return std::unexpected(too_large(Error::Stage::Head, cap));
        // With a cap of 1000 bytes and a head estimated at 200, the body may take 800. An
        // announced length of 900 then fails below although it is under the cap itself, and the
        // message still names the 1000. The subtraction cannot wrap because a larger estimate has
        // already returned.
        remaining_ = cap - estimate;
        // An announced size beyond what is left fails before any body is read.
        if (auto announced = parser_->content_length(); announced && *announced > remaining_)
            co_return std::unexpected(too_large(Error::Stage::Head, cap));
        // A chunked body or one that runs to the end of the connection announces no length, so the
        // check above cannot stop it; the parser's own limit does so while it is being read.
        if (cap != kNoSizeCap)
            parser_->body_limit(remaining_);
        else
            parser_->body_limit(boost::none);
        // From here one put runs through as much of the body as the buffer holds. Set any earlier,
        // it would let the head steps run into the body, whose pieces read_head discards.
        parser_->eager(true);
        co_return std::expected<void, Error>{};
    }

    asio::awaitable<std::expected<void, Error>> read_body_into(std::string& body) {
        // The length is the peer's claim, so it saves reallocations but does not decide the
        // allocation alone: an announced 1 GiB with no cap reserves 64 MiB, and the string grows
        // from there as data really arrives.
        if (auto announced = parser_->content_length())
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({*announced, remaining_, kMaxReserve})));
        while (!parser_->is_done()) {
            auto step = co_await parse_step(Error::Stage::Body, nullptr);
            if (!step) co_return std::unexpected(std::move(step.error()));
            // The copy has to come before finish_step, which releases the buffer bytes that the
            // pieces point into.
            for (std::string_view piece : parser_->pieces) body.append(piece);
            finish_step();
        }
        co_return std::expected<void, Error>{};
    }

    // The next read starts after the sink has taken all pieces of the step, so a slow sink holds
    // back the source instead of filling memory. The sink may use a piece until its on_chunk
    // completes; after the step the bytes are gone. A refusal ends the exchange with the sink's
    // own text.
    asio::awaitable<std::expected<void, Error>> read_body_to(BodySink& sink) {
        while (!parser_->is_done()) {
            auto step = co_await parse_step(Error::Stage::Body, &sink);
            if (!step) co_return std::unexpected(std::move(step.error()));
            for (std::string_view piece : parser_->pieces) {
                if (piece.empty()) continue;
                auto handing = sink.on_chunk(piece);
                auto taken = co_await std::move(handing);
                if (!taken)
                    co_return std::unexpected(Error{
                        .kind = Error::Kind::Sink, .stage = Error::Stage::Body, .message = std::move(taken.error())});
            }
            finish_step();
        }
        co_return std::expected<void, Error>{};
    }

    ResponseParser& parser() { return *parser_; }
    // Lifts only the overall deadline. io_deadline still adds io_timeout where one is set, so a
    // silent source keeps being noticed; without one the reads wait without limit.
    void lift_deadline() { deadline_ = Clock::time_point::max(); }

private:
    // Worked out anew for each operation. With a deadline 30 s after the start and an io_timeout
    // of 10 s, a read begun at 5 s may last until 15 s, and one begun at 25 s until 30 s.
    Clock::time_point io_deadline() const {
        if (!options_.io_timeout) return deadline_;
        return std::min(deadline_, Clock::now() + *options_.io_timeout);
    }

    void start_parser(bool head_request) {
        parser_.emplace();
        // The minimum is at most 1 MiB, so the narrowing cast keeps its value even when
        // max_response_bytes is far larger than 32 bits can hold.
        parser_->header_limit(static_cast<std::uint32_t>(std::min(kHeaderLimit, options_.max_response_bytes)));
        // The announced length is checked against the cap once the head is
        // known; the parser's default limit would refuse it first.
        parser_->body_limit(boost::none);
        // The answer to HEAD may announce a length, but no body follows. Without this the parser
        // would wait for bytes that do not come.
        if (head_request) parser_->skip(true);
    }

    // Parses what the buffer holds, reading more when the parser needs it.
    // Body pieces found stay in parser().pieces and the buffer until
    // finish_step(), so they can be handed out without a copy.
    // `waiting` (a body's sink) hears of each wait for more bytes first.
    asio::awaitable<std::expected<void, Error>> parse_step(Error::Stage stage, BodySink* waiting) {
        // Each call starts without pieces; the caller must have finished with those of the
        // previous step and called finish_step, or the same bytes would be parsed twice.
        parser_->pieces.clear();
        for (;;) {
            if (buffer_.size() > 0) {
                error_code ec;
                // The count is kept and not consumed yet, because the pieces found by this put
                // point into those bytes. A put that lacks input reports need_more, which only
                // means that it wants another read.
                parsed_ = parser_->put(buffer_.data(), ec);
                if (ec && ec != bhttp::error::need_more) co_return std::unexpected(classify(stage, ec));
                // Returns on any progress, even without body pieces, for instance after a
                // chunk-size line; the caller's loop then simply calls again. Zero bytes used with
                // the message unfinished means the buffer holds an incomplete element, and the
                // code falls through to a read.
                if (parsed_ > 0 || parser_->is_done()) co_return std::expected<void, Error>{};
            }
            if (waiting && waiting->on_wait) {
                auto telling = waiting->on_wait();
                auto told = co_await std::move(telling);
                if (!told)
                    co_return std::unexpected(
                        Error{.kind = Error::Kind::Sink, .stage = stage, .message = std::move(told.error())});
            }
            // Set after on_wait has completed, so time the sink spends there does not shorten the
            // io_timeout of this read. The overall deadline still runs on meanwhile.
            transport_->expires_at(io_deadline());
            // prepare may move the buffered bytes to larger memory, which would leave old views
            // dangling. At this point there are none: the pieces were cleared above and the last
            // put used nothing.
            auto space = buffer_.prepare(read_size_);
            auto [ec, n] = co_await transport_->read_some(space);
            buffer_.commit(n);
            // Four full reads take the size from 16 KiB to 256 KiB. A short read leaves it where
            // it is, and it does not shrink during the exchange.
            if (n == read_size_ && read_size_ < kReadSize) read_size_ *= 2;
            if (ec == asio::error::eof) {
                // As Beast's own reads: an end after some of the message
                // completes a body read to the end or is a partial message;
                // an end before anything is the end of the stream.
                error_code end;
                if (parser_->got_some()) {
                    // With neither a length nor chunks, the end of the connection is the end of
                    // the body, and the parser is done without an error. With 60 of 100 announced
                    // bytes read, it reports a partial message instead. On success nothing is left
                    // to consume: parsed_ is 0 and the caller's loop ends on is_done.
                    parser_->put_eof(end);
                    if (!end) co_return std::expected<void, Error>{};
                } else {
                    // The peer closed without sending a byte of this message. Both this and a
                    // partial message are HTTP errors to classify, so they surface as Protocol,
                    // not Closed.
                    end = bhttp::error::end_of_stream;
                }
                co_return std::unexpected(classify(stage, end));
            }
            if (ec) co_return std::unexpected(classify(stage, ec));
        }
    }

    // The second half of parse_step, called once the pieces have been used. It invalidates them by
    // releasing their bytes, and resetting the count keeps a repeated call from dropping unparsed
    // input.
    void finish_step() {
        buffer_.consume(parsed_);
        parsed_ = 0;
        parser_->pieces.clear();
    }

    std::unique_ptr<Transport> transport_;
    const Options& options_;
    Clock::time_point deadline_;
    beast::flat_buffer buffer_;
    // Replaced for each head that is read, so it is empty until read_head has started and parser()
    // may not be used before then.
    std::optional<ResponseParser> parser_;
    std::size_t parsed_ = 0;
    // What the cap leaves for the body once the head is counted; set by read_head and read by
    // read_body_into, so that order is required.
    std::size_t remaining_ = 0;
    std::size_t read_size_ = kFirstReadSize;
};

// The connect candidates of `address`. A name-lookup time-out reads like
// every other deadline of the exchange.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, Error>> resolve_endpoints(const Address& address,
                                                                                    rt::Clock::time_point deadline,
                                                                                    rt::Clock& clock,
                                                                                    const HostLookup& lookup) {
    auto resolving = resolve_host(address.host, deadline, clock, lookup);
    auto addresses = co_await std::move(resolving);
    if (!addresses) {
        error_code ec = addresses.error();
        // classify gives both codes the kind TimedOut; the swap only makes the message text agree
        // with that of the stream time-outs.
        if (ec == asio::error::timed_out) ec = beast::error::timeout;
        co_return std::unexpected(classify(Error::Stage::Resolve, ec));
    }
    std::vector<tcp::endpoint> endpoints;
    endpoints.reserve(addresses->size());
    for (const auto& ip : *addresses) endpoints.emplace_back(ip, address.port);
    co_return endpoints;
}

// A not yet connected transport for the address's scheme, with its TCP layer
// and, for https, its TLS stream.
struct NewTransport {
    std::unique_ptr<Transport> transport;
    // This and the next pointer are views into the object that transport owns. Moving the
    // unique_ptr does not move that object, so they stay usable until the transport is destroyed.
    // A null tls means there is no handshake to do.
    beast::tcp_stream* tcp_layer = nullptr;
    TlsTransport* tls = nullptr;
};

// Chooses between TLS and plain TCP only, so callers deal with unix addresses before they get
// here. For https the configuration is dereferenced, so they must also have made sure that it is
// there.
NewTransport make_transport(const asio::any_io_executor& executor, const Address& address,
                            const std::shared_ptr<const tls::ClientConfig>& tls_config) {
    NewTransport out;
    if (address.scheme == Scheme::Https) {
        auto owned = std::make_unique<TlsTransport>(executor, tls_config->context());
        out.tls = owned.get();
        out.tcp_layer = &beast::get_lowest_layer(owned->stream);
        out.transport = std::move(owned);
    } else {
        auto owned = std::make_unique<TcpTransport>(executor);
        out.tcp_layer = &owned->stream;
        out.transport = std::move(owned);
    }
    return out;
}

asio::awaitable<std::expected<std::unique_ptr<Transport>, Error>> connect_tcp(const Address& address,
                                                                              const Options& options,
                                                                              Clock::time_point connect_deadline,
                                                                              Clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    // Lookup and TCP connect share one connect deadline. With a connect timeout of 5 s, a lookup
    // that takes 4 s leaves 1 s for the connect.
    auto resolving = resolve_endpoints(address, connect_deadline, rt::system_clock(), options.lookup);
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    NewTransport made = make_transport(executor, address, options.tls);
    std::unique_ptr<Transport> transport = std::move(made.transport);
    beast::tcp_stream* const tcp_layer = made.tcp_layer;
    TlsTransport* const tls = made.tls;
    tcp_layer->expires_at(connect_deadline);
    // Tries the candidates in order until one accepts. The expiry set above covers the whole
    // series and is not renewed per address, so one silent address can use up the time of those
    // behind it.
    auto [connect_ec, endpoint] = co_await tcp_layer->async_connect(*endpoints, use_tuple);
    (void)endpoint;
    if (connect_ec) co_return std::unexpected(classify(Error::Stage::Connect, connect_ec));
    // Requests go out in one write and wait for their answer; Nagle would
    // only hold back the last segment.
    error_code ignored;
    tcp_layer->socket().set_option(tcp::no_delay(true), ignored);

    if (tls) {
        // The handshake gets the deadline of the whole exchange in place of the connect deadline,
        // which ends once TCP is up.
        tcp_layer->expires_at(deadline);
        // Both names must be set before the handshake: the server name travels in the client's
        // first message, and the expected name is compared while the certificate is being
        // verified.
        tls::set_server_name(tls->stream.native_handle(), address.host);
        if (options.tls->checks_host_name()) tls::expect_host_name(tls->stream.native_handle(), address.host);
        auto [hs_ec] = co_await tls->stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (hs_ec) {
            Error e = classify(Error::Stage::Handshake, hs_ec);
            // Kept apart from the message, so a caller can tell a certificate that failed its pin
            // from other handshake errors.
            e.pin_reason = tls::pin_failure(tls->stream.native_handle());
            co_return std::unexpected(std::move(e));
        }
    }
    co_return transport;
}

asio::awaitable<std::expected<std::unique_ptr<Transport>, Error>> connect_unix(const Address& address,
                                                                               Clock::time_point connect_deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto transport = std::make_unique<UnixTransport>(executor);
    // There is no lookup and no handshake on a local socket, so this single expiry covers
    // everything until the exchange sets its own.
    transport->stream.expires_at(connect_deadline);
    const local::endpoint endpoint(address.socket_path);
    auto [ec] = co_await transport->stream.async_connect(endpoint, use_tuple);
    if (ec) co_return std::unexpected(classify(Error::Stage::Connect, ec));
    co_return std::unique_ptr<Transport>(std::move(transport));
}

asio::awaitable<std::expected<std::unique_ptr<Transport>, Error>> connect(const Address& address,
                                                                          const Options& options,
                                                                          Clock::time_point deadline) {
    // The connect timeout can shorten the overall deadline but not extend it: 10 s to connect with
    // 3 s left overall gives 3 s.
    const auto connect_deadline =
        options.connect_timeout ? std::min(deadline, Clock::now() + *options.connect_timeout) : deadline;
    if (address.scheme == Scheme::Unix) {
        auto connecting = connect_unix(address, connect_deadline);
        co_return co_await std::move(connecting);
    }
    auto connecting = connect_tcp(address, options, connect_deadline, deadline);
    co_return co_await std::move(connecting);
}

// Headers that describe a body. next_hop drops them together with the body when it turns the
// request into a GET, since they would then describe nothing.
bool is_body_header(std::string_view name) {
    return text::iequals_ascii(name, "content-type") || text::iequals_ascii(name, "content-encoding") ||
           text::iequals_ascii(name, "content-language") || text::iequals_ascii(name, "content-location");
}

// The request the next hop sends: Authorization only to the original
// origin, and a GET without the body where the status turns the method.
Request next_hop(const Address& origin, const std::vector<Header>& authorization, const Request& current,
                 std::uint16_t status, Location next) {
    Request out;
    out.method = current.method;
    out.body = current.body;
    // A POST answered with 301 or 302 continues as a GET, while a PUT answered with 302 is
    // repeated as a PUT with its body. A 303 turns both into a GET but leaves HEAD as it is. 307
    // and 308 change neither method nor body.
    const bool to_get =
        (status == 303 && current.method != "HEAD") || ((status == 301 || status == 302) && current.method == "POST");
    if (to_get) {
        out.method = "GET";
        out.body.clear();
    }
    // Compared with the origin of the first request, not with the previous hop, so credentials do
    // not follow a redirect from one foreign host to another.
    const bool same = same_origin(next.address, origin);
    for (const auto& h : current.headers) {
        // The Host given for the old address would be wrong at the new one, so it is dropped even
        // when the origin stays the same.
        if (text::iequals_ascii(h.name, "host")) continue;
        if (to_get && is_body_header(h.name)) continue;
        if (!same && text::iequals_ascii(h.name, "authorization")) continue;
        out.headers.push_back(h);
    }
    // Back on the original origin after a detour: its Authorization again.
    if (same &&
        std::ranges::none_of(out.headers, [](const Header& h) { return text::iequals_ascii(h.name, "authorization"); }))
        out.headers.insert(out.headers.end(), authorization.begin(), authorization.end());
    out.address = std::move(next.address);
    out.target = std::move(next.target);
    return out;
}

asio::awaitable<std::expected<Response, Error>> run(Request request, Options options, BodySink* sink) {
    // Computed once, before the loop, so all hops share it: redirects spend the caller's time and
    // do not renew it.
    const auto deadline = options.no_deadline ? Clock::time_point::max() : Clock::now() + options.deadline;
    const unsigned max_redirects = std::min(options.max_redirects, kMaxRedirects);
    if (sink && !sink->on_chunk) co_return std::unexpected(usage("a streamed request needs a chunk sink"));
    // A copy, because request is replaced on each redirect while the origin must keep naming the
    // first address. The Authorization headers below are saved for the same reason: a detour
    // strips them from the request.
    const Address origin = request.address;
    std::vector<Header> authorization;
    for (const auto& h : request.headers)
        if (text::iequals_ascii(h.name, "authorization")) authorization.push_back(h);
    for (unsigned hop = 0;; ++hop) {
        // Checked on each hop, since a request that began as http may be redirected to https.
        if (request.address.scheme == Scheme::Https && !options.tls)
            co_return std::unexpected(usage("https needs a TLS client configuration"));
        auto head_text = request_head(request);
        if (!head_text) co_return std::unexpected(std::move(head_text.error()));

        auto connecting = connect(request.address, options, deadline);
        auto transport = co_await std::move(connecting);
        if (!transport) co_return std::unexpected(std::move(transport.error()));
        // Each hop has its own connection and its own exchange. The exchange must stay alive while
        // response is used below, because that is a reference into its parser.
        Exchange exchange(std::move(*transport), options, deadline);
        auto writing = exchange.write(*head_text, request.body);
        auto written = co_await std::move(writing);
        if (!written) co_return std::unexpected(std::move(written.error()));
        if (sink) {
            // Only a followed redirect sends the body again.
            if (max_redirects == 0) std::string().swap(request.body);
            // Called once per request that was written, so a sink sees it again after each
            // redirect that is followed.
            if (sink->on_sent) sink->on_sent();
        }
        auto reading = exchange.read_head(request.method == "HEAD");
        auto head = co_await std::move(reading);
        if (!head) co_return std::unexpected(std::move(head.error()));

        Response& response = exchange.parser().head;
        response.redirects = hop;
        const std::string* location = response.header("location");
        if (max_redirects > 0 && is_followed_redirect(response.status) && location) {
            // With a limit of 3, hops 0 to 3 may be sent, which makes four requests; a redirect in
            // answer to the fourth is the error. A limit of 0 skips this block, and the redirect
            // itself is returned.
            if (hop == max_redirects)
                co_return std::unexpected(Error{.kind = Error::Kind::Redirect,
                                                .stage = Error::Stage::Head,
                                                .message = fmt::format("more than {} redirects", max_redirects)});
            auto next = redirect_location(Location{request.address, request.target}, *location);
            if (!next) co_return std::unexpected(std::move(next.error()));
            // The new address is complete before the request is overwritten, since the old address
            // and target were the base for a relative Location. Leaving the iteration then shuts
            // the old connection down with its body unread.
            request = next_hop(origin, authorization, request, response.status, std::move(*next));
            continue;
        }

        if (!sink) {
            auto collecting = exchange.read_body_into(response.body);
            auto body = co_await std::move(collecting);
            if (!body) co_return std::unexpected(std::move(body.error()));
            co_return std::move(response);
        }
        // Reached after redirects are settled, so the sink gets the head of the final answer only,
        // and before any of its body. An error from it stops the exchange without reading on.
        if (sink->on_head) {
            auto head_taken = sink->on_head(response);
            auto taken = co_await std::move(head_taken);
            if (!taken)
                co_return std::unexpected(
                    Error{.kind = Error::Kind::Sink, .stage = Error::Stage::Head, .message = std::move(taken.error())});
        }
        // Connecting, sending, the head and on_head all stay under the deadline; only the body is
        // freed from it.
        if (options.unbounded_body) exchange.lift_deadline();
        auto streaming = exchange.read_body_to(*sink);
        auto body = co_await std::move(streaming);
        if (!body) co_return std::unexpected(std::move(body.error()));
        co_return std::move(response);
    }
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> send(Request request, Options options) {
    auto exchange = run(std::move(request), std::move(options), nullptr);
    co_return co_await std::move(exchange);
}

asio::awaitable<std::expected<Response, Error>> send_streamed(Request request, Options options, BodySink sink) {
    // The sink is a parameter of this coroutine and lives in its frame, so the pointer holds for
    // as long as run is being awaited.
    auto exchange = run(std::move(request), std::move(options), &sink);
    co_return co_await std::move(exchange);
}

}  // namespace corvane::http

// ---------------------------------------------------------------------------
// The transfer client.

#include <cstring>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvane::http {

namespace {

// A connection kept between exchanges, with what it had read past the last
// response (nothing, or it is not pooled).
struct Connection {
    std::unique_ptr<Transport> transport;
    // The key under which the connection can be found again: only a request to an equal address
    // may take it.
    Address origin;
    rt::Clock::time_point idle_since{};
    // Set when the connection comes out of the pool. It tells get that the server may have closed
    // it in the meantime, so an early failure deserves a second try.
    bool reused = false;
};

bool has_control_byte(std::string_view value) {
    return std::ranges::any_of(value, [](char c) {
        // The cast matters where char is signed: a byte from 0x80 up would be negative and count
        // as below 0x20. As it is, such bytes and tabs pass, while CR and LF, which could end the
        // header line early, are refused.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// The pin's reason comes first, as it is more specific than OpenSSL's result. An empty text means
// that verification has nothing to report, on plain TCP or when the handshake failed for another
// reason, and the caller keeps its own message.
std::string verifier_text(Transport& transport) {
    auto* tls = dynamic_cast<TlsTransport*>(&transport);
    if (!tls) return {};
    SSL* ssl = tls->stream.native_handle();
    if (auto pin = tls::pin_failure(ssl)) return *pin;
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    return X509_verify_cert_error_string(result);
}

}  // namespace

// Owned jointly by the client and by each open Body, so a body can be read to its end, and its
// connection handed back, after the client is gone. The mutex guards idle and opened; the other
// members are set on construction and only read later.
struct TransferClient::Shared {
    explicit Shared(TransferClientOptions o) : options(std::move(o)) {
        clock = options.clock ? options.clock : &rt::system_clock();
        // Decides how timed enforces a deadline: the streams' own timers know only the system
        // clock, so another clock needs the watchdog.
        system = clock == &rt::system_clock();
    }
    TransferClientOptions options;
    rt::Clock* clock;
    bool system;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
    std::uint64_t opened = 0;

    // Drops idle connections past their time; under `mutex`.
    void prune_locked() {
        // There is no timer behind the pool: expired connections close when someone next takes,
        // returns or counts one. At exactly idle_timeout a connection is already dropped.
        const auto now = clock->now();
        std::erase_if(
            idle, [&](const std::unique_ptr<Connection>& c) { return now - c->idle_since >= options.idle_timeout; });
    }

    std::unique_ptr<Connection> take(const Address& origin) {
        std::lock_guard lock(mutex);
        prune_locked();
        // The most recently used one is the most likely still open.
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if ((*it)->origin == origin) {
                auto c = std::move(*it);
                // erase needs a forward iterator, and the base of a reverse iterator lies one past
                // its element. With three idle connections and it at the last, it.base() is end()
                // and std::next(it).base() is the element itself.
                idle.erase(std::next(it).base());
                c->reused = true;
                return c;
            }
        }
        return nullptr;
    }

    void give_back(std::unique_ptr<Connection> c) {
        std::lock_guard lock(mutex);
        prune_locked();
        const auto same = std::ranges::count_if(idle, [&](const auto& i) { return i->origin == c->origin; });
        // When the origin has its full number, the returned connection is the one that closes, by
        // going out of scope here; those already idle stay. A maximum of 0 therefore turns pooling
        // off.
        if (static_cast<std::size_t>(same) >= options.max_idle_per_origin) return;
        c->idle_since = clock->now();
        idle.push_back(std::move(c));
    }

    // Runs one socket operation until `deadline` on the client's clock. On
    // the system clock the stream's own expiry does it; on another clock a
    // watchdog cancels the socket when its sleep ends first.
    template <class Op>
    auto timed(Transport& transport, rt::Clock::time_point deadline, Op op) -> decltype(op()) {
        if (system) {
            transport.expires_at(deadline);
            co_return co_await op();
        }
        // Clears an expiry left from before, so that the watchdog alone decides when time is up.
        transport.expires_at(Clock::time_point::max());
        // Shared, because the watchdog is spawned detached and may finish after this coroutine has
        // returned.
        auto watch = std::make_shared<Watch>();
        auto guarding = watchdog(watch, &transport, clock, deadline);
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, std::move(guarding),
                       asio::bind_cancellation_slot(watch->signal.slot(), asio::detached));
        auto result = co_await op();
        bool fired = false;
        {
            std::lock_guard lock(watch->mutex);
            // Under the lock either the operation is marked done first, and the watchdog leaves
            // the transport alone, or the watchdog has fired first and is reported below. After
            // this point it no longer touches the transport, which the caller may then destroy.
            watch->done = true;
            fired = watch->fired;
        }
        // A cancelled operation reports operation_aborted, which callers could not tell from a
        // cancel of their own; they look for the time-out. The first tuple element must therefore
        // be the error code. Without a time-out, the signal ends the sleep early so the watchdog
        // does not linger until the deadline.
        if (fired)
            std::get<0>(result) = beast::error::timeout;
        else
            watch->signal.emit(asio::cancellation_type::terminal);
        co_return result;
    }

    struct Watch {
        std::mutex mutex;
        bool done = false;
        bool fired = false;
        asio::cancellation_signal signal;
    };

    static asio::awaitable<void> watchdog(std::shared_ptr<Watch> watch, Transport* transport, rt::Clock* clock,
                                          rt::Clock::time_point deadline) {
        co_await clock->sleep_until(deadline);
        std::lock_guard lock(watch->mutex);
        // The sleep may end just as the operation completes. Without this test a late watchdog
        // would cancel whatever runs next on the same transport.
        if (watch->done) co_return;
        watch->fired = true;
        transport->cancel();
    }
};

namespace {

// Resolution, TCP and TLS of one new connection, all before `deadline` on
// the client's clock.
asio::awaitable<std::expected<std::unique_ptr<Transport>, Error>> connect_for_transfer(
    const Address& address, const TransferClientOptions& options, TransferClient::Shared& shared,
    rt::Clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    // Uses the client's clock for the lookup as well, and the same deadline goes to each step, so
    // lookup, connect and handshake together must fit into it. In connect_tcp the handshake has a
    // deadline of its own.
    auto resolving = resolve_endpoints(address, deadline, *shared.clock, options.lookup);
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    NewTransport made = make_transport(executor, address, options.tls);
    std::unique_ptr<Transport> transport = std::move(made.transport);
    beast::tcp_stream* const tcp_layer = made.tcp_layer;
    TlsTransport* const tls = made.tls;
    auto connecting = shared.timed(*transport, deadline, [&]() -> asio::awaitable<std::tuple<error_code>> {
        auto [ec, endpoint] = co_await tcp_layer->async_connect(*endpoints, use_tuple);
        (void)endpoint;
        // The chosen endpoint is dropped, so that connect and handshake give timed the same result
        // shape, with the error code in front.
        co_return std::tuple<error_code>{ec};
    });
    auto [connect_ec] = co_await std::move(connecting);
    if (connect_ec) co_return std::unexpected(classify(Error::Stage::Connect, connect_ec));
    error_code ignored;
    tcp_layer->socket().set_option(tcp::no_delay(true), ignored);
    if (tls) {
        tls::set_server_name(tls->stream.native_handle(), address.host);
        if (options.tls->checks_host_name()) tls::expect_host_name(tls->stream.native_handle(), address.host);
        auto shaking = shared.timed(*transport, deadline, [&]() -> asio::awaitable<std::tuple<error_code>> {
            co_return co_await tls->stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
        });
        auto [hs_ec] = co_await std::move(shaking);
        if (hs_ec) {
            Error e = classify(Error::Stage::Handshake, hs_ec);
            // OpenSSL's general message says little more than that verification failed; the
            // verifier's text names the cause. Kind and stage stay as classify set them.
            if (auto why = verifier_text(*transport); !why.empty()) e.message = std::move(why);
            e.pin_reason = tls::pin_failure(tls->stream.native_handle());
            co_return std::unexpected(std::move(e));
        }
    }
    co_return transport;
}

}  // namespace

struct Body::State {
    std::shared_ptr<TransferClient::Shared> shared;
    std::unique_ptr<Connection> connection;
    beast::flat_buffer buffer;
    std::optional<ResponseParser> parser;
    std::size_t parsed = 0;
    // The read position in parser->pieces: the index of the current piece and, in the next field,
    // how much of it has been handed out. It lets a piece larger than the caller's buffer be
    // spread over several calls.
    std::size_t piece = 0;
    std::size_t piece_offset = 0;
    bool done = false;
    std::optional<std::string> error;
    std::optional<BodyRateMeter> rate;
    bool too_slow = false;

    // Copies what the last parse produced; true when all of it was taken.
    bool drain(std::span<std::byte> into, std::size_t& filled) {
        // With a piece of 100 bytes and room for 60, the first call copies 60, leaves the offset
        // at 60 and returns false; the next call copies the other 40 and moves on.
        auto& pieces = parser->pieces;
        while (piece < pieces.size() && filled < into.size()) {
            const std::string_view p = pieces[piece].substr(piece_offset);
            const std::size_t n = std::min(p.size(), into.size() - filled);
            std::memcpy(into.data() + filled, p.data(), n);
            filled += n;
            piece_offset += n;
            if (piece_offset == pieces[piece].size()) {
                ++piece;
                piece_offset = 0;
            }
        }
        if (piece < pieces.size()) return false;
        // Released only when all pieces are copied, since they point into these bytes. Before
        // that, a partly read piece would lose its memory.
        buffer.consume(parsed);
        parsed = 0;
        pieces.clear();
        piece = 0;
        piece_offset = 0;
        return true;
    }

    void finish() {
        done = true;
        // The connection goes back to the pool only if the peer keeps it open and nothing is
        // buffered past this response; such bytes would be taken for the start of the next answer.
        // Otherwise the reset below closes it.
        if (connection && parser->keep_alive() && buffer.size() == 0) shared->give_back(std::move(connection));
        connection.reset();
    }

    // The position in the byte stream is lost after an error, so the connection closes instead of
    // returning to the pool. The text stays, and later calls report it again.
    void fail(std::string text) {
        error = std::move(text);
        connection.reset();
    }

    asio::awaitable<std::expected<std::size_t, std::string>> next(std::span<std::byte> into) {
        std::size_t filled = 0;
        // An empty target gives 0, the same value as the end of the body; finished() tells the two
        // apart.
        if (into.empty()) co_return 0;
        while (filled < into.size()) {
            if (error || done) break;
            // False means that the target is full while pieces remain. Draining comes before the
            // check for the end, so a message whose last bytes were just parsed still delivers
            // them.
            if (!drain(into, filled)) break;
            if (parser->is_done()) {
                finish();
                break;
            }
            if (buffer.size() > 0) {
                error_code ec;
                parsed = parser->put(buffer.data(), ec);
                if (ec && ec != bhttp::error::need_more) {
                    fail(classify(Error::Stage::Body, ec).message);
                    break;
                }
                if (parsed > 0 || parser->is_done()) continue;
                // The parser waits for the end of a chunk-size line or of the
                // trailers without bound; the source may not make us buffer
                // more of either than a whole head.
                if (buffer.size() >= shared->options.header_limit) {
                    fail(classify(Error::Stage::Body, bhttp::error::header_limit).message);
                    break;
                }
            }
            // Made at the first wait, so a body that arrived in full with its head needs no meter.
            // It lives on between calls, and the time the caller spends between them is not
            // counted.
            if (!rate) rate.emplace(shared->options.min_body_rate);
            const auto started = shared->clock->now();
            const auto slack = rate->slack();
            // The wait ends at whichever limit comes first. With an idle timeout of 60 s and 20 s
            // of slack it lasts at most 20 s, and running out then means too slow, not silent.
            const bool floor_first = slack && *slack < shared->options.body_idle_timeout;
            const auto deadline = rt::deadline_after(
                started, floor_first ? *slack : rt::Clock::duration(shared->options.body_idle_timeout));
            auto space = buffer.prepare(kReadSize);
            Transport& t = *connection->transport;
            auto reading = shared->timed(t, deadline, [&]() { return t.read_some(space); });
            auto [ec, n] = co_await std::move(reading);
            buffer.commit(n);
            const auto waited = shared->clock->now() - started;
            // Whatever this wait brought, the floor was crossed before it.
            if (slack && waited >= *slack) {
                // Tested before the time-out below, because a wait cut off by the floor also ends
                // with a time-out and would be reported as silence. It also comes before record:
                // the meter still stands at the start of this wait, so looking *slack ahead gives
                // the count at the moment the floor was crossed.
                too_slow = true;
                fail(rate->too_slow_text(rate->bytes_in_window(*slack)));
                break;
            }
            rate->record(waited, n);
            if (ec == beast::error::timeout) {
                fail(fmt::format(
                    "source sent no data for {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(shared->options.body_idle_timeout).count()));
                break;
            }
            if (ec == asio::error::eof) {
                error_code end;
                // A body that runs to the end of the connection is complete now, and the next pass
                // of the loop sees the parser done and finishes. One that was promised more by its
                // length or chunks is cut short and fails.
                parser->put_eof(end);
                if (end) {
                    fail(classify(Error::Stage::Body, end).message);
                    break;
                }
                continue;
            }
            // Also catches a TLS stream that ends without close_notify, which Asio reports as
            // stream_truncated and not as eof, so a cut body is not taken for a complete one.
            if (ec) {
                fail(classify(Error::Stage::Body, ec).message);
                break;
            }
        }
        // Bytes already copied go out first, even if an error came after them; the stored error is
        // then returned by the next call.
        if (filled > 0) co_return filled;
        if (error) co_return std::unexpected(*error);
        co_return 0;
    }
};

// Defaulted here and not where the class is declared, because destroying or moving the unique_ptr
// needs State to be a complete type.
Body::Body() = default;
Body::~Body() = default;
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::Body(std::unique_ptr<State> state) : state_(std::move(state)) {}

asio::awaitable<std::expected<std::size_t, std::string>> Body::next_chunk(std::span<std::byte> into) {
    // A default-constructed or moved-from Body holds no state and reads as an empty body that has
    // ended.
    if (!state_) co_return 0;
    auto reading = state_->next(into);
    co_return co_await std::move(reading);
}

// Turns true when a read has reached the end, not merely when the last byte was delivered, and
// stays false after an error.
bool Body::finished() const { return !state_ || state_->done; }

bool Body::too_slow() const { return state_ && state_->too_slow; }

TransferClient::TransferClient(TransferClientOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}
TransferClient::~TransferClient() = default;

std::shared_ptr<TransferClient> TransferClient::create(TransferClientOptions options) {
    return std::shared_ptr<TransferClient>(new TransferClient(std::move(options)));
}

std::size_t TransferClient::idle_connections() const {
    std::lock_guard lock(shared_->mutex);
    // Pruned first, so the count leaves out connections that have expired but were not yet
    // dropped.
    shared_->prune_locked();
    return shared_->idle.size();
}

std::uint64_t TransferClient::connections_opened() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened;
}

asio::awaitable<std::expected<StreamResponse, Error>> TransferClient::get(TransferRequest request) {
    // A local owner: the client may be destroyed while this coroutine is suspended, and options
    // refers into the shared object.
    auto shared = shared_;
    const auto& options = shared->options;
    for (const auto& h : request.headers)
        if (has_control_byte(h.value) || has_control_byte(h.name))
            co_return std::unexpected(usage(std::string(kInvalidHeaderValue)));
    auto parsed_url = parse_url(request.url);
    if (!parsed_url) co_return std::unexpected(std::move(parsed_url.error()));
    Location location = std::move(*parsed_url);
    const Address origin = location.address;
    std::vector<Header> headers = request.headers;

    for (unsigned hop = 0;; ++hop) {
        if (location.address.scheme == Scheme::Unix) co_return std::unexpected(usage("transfers need http or https"));
        if (location.address.scheme == Scheme::Https && !options.tls)
            co_return std::unexpected(usage("https needs a TLS client configuration"));
        Request out;
        out.method = "GET";
        out.address = location.address;
        out.target = location.target;
        out.headers.push_back({"User-Agent", std::string(kTransferUserAgent)});
        // The caller's list stays untouched and is filtered anew on each hop. Authorization is
        // thus left out at a foreign origin and returns by itself when a redirect leads back.
        const bool same = same_origin(location.address, origin);
        for (const auto& h : headers) {
            if (!same && text::iequals_ascii(h.name, "authorization")) continue;
            out.headers.push_back(h);
        }
        auto head_text = request_head(out);
        if (!head_text) co_return std::unexpected(std::move(head_text.error()));

        auto state = std::make_unique<Body::State>();
        state->shared = shared;
        for (int attempt = 0;; ++attempt) {
            state->buffer.clear();
            // Only the first attempt may use the pool. The second opens a connection, whose
            // failures are returned and not retried, so a hop is tried at most twice. Assigning
            // here also closes the connection of a failed attempt, and clearing the buffer drops
            // what it had read.
            state->connection = attempt == 0 ? shared->take(location.address) : nullptr;
            if (!state->connection) {
                const auto connect_deadline = rt::deadline_after(shared->clock->now(), options.connect_timeout);
                auto connecting = connect_for_transfer(location.address, options, *shared, connect_deadline);
                auto transport = co_await std::move(connecting);
                if (!transport) co_return std::unexpected(std::move(transport.error()));
                state->connection = std::make_unique<Connection>();
                state->connection->transport = std::move(*transport);
                state->connection->origin = location.address;
                // The lock covers just the counter and ends with this block, so it is not held
                // across a suspension.
                std::lock_guard lock(shared->mutex);
                ++shared->opened;
            }
            const bool reused = state->connection->reused;
            // One deadline for sending the request and receiving the final head, interim answers
            // included. A server that sends its head byte by byte does not gain time with each
            // read.
            const auto head_deadline = rt::deadline_after(shared->clock->now(), options.head_timeout);
            Transport& t = *state->connection->transport;
            const std::array<asio::const_buffer, 2> data{asio::buffer(*head_text), asio::const_buffer()};
            auto writing = shared->timed(t, head_deadline, [&]() { return t.write(data); });
            auto [wec, written] = co_await std::move(writing);
            (void)written;
            if (wec) {
                // The server may have closed the connection while it was idle. Sending the request
                // again on a new one is harmless because it is a GET without a body.
                if (reused) continue;
                co_return std::unexpected(classify(Error::Stage::Write, wec));
            }
            // The final head; interim answers are skipped.
            std::optional<Error> failed;
            bool got_any = false;
            for (;;) {
                state->parser.emplace();
                state->parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
                state->parser->body_limit(boost::none);
                bool head_done = false;
                while (!head_done) {
                    if (state->buffer.size() > 0) {
                        error_code ec;
                        const std::size_t used = state->parser->put(state->buffer.data(), ec);
                        // Unlike body bytes these can be released at once: the parser keeps copies
                        // of the fields. What follows the head stays in the buffer, and
                        // Body::State::next parses it before it waits for more.
                        state->buffer.consume(used);
                        if (ec && ec != bhttp::error::need_more) {
                            failed = classify(Error::Stage::Head, ec);
                            break;
                        }
                        if (state->parser->is_header_done()) {
                            head_done = true;
                            break;
                        }
                        if (used > 0) continue;
                    }
                    auto space = state->buffer.prepare(kReadSize);
                    auto reading = shared->timed(t, head_deadline, [&]() { return t.read_some(space); });
                    auto [ec, n] = co_await std::move(reading);
                    state->buffer.commit(n);
                    if (n > 0) got_any = true;
                    if (ec) {
                        error_code e = ec;
                        // An end in the middle of a head differs from a connection closed without
                        // an answer; both fail the attempt, each with its own message.
                        if (ec == asio::error::eof)
                            e = state->parser->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
                        failed = classify(Error::Stage::Head, e);
                        break;
                    }
                }
                if (failed) break;
                const std::uint16_t status = state->parser->head.status;
                if (status < 100 || status >= 200 || status == 101) break;
            }
            if (failed) {
                // Another try is made only if no byte came back, as with a connection that had
                // gone stale. Once part of an answer has arrived, the failure is a real one and
                // goes to the caller.
                if (reused && !got_any) continue;
                co_return std::unexpected(std::move(*failed));
            }
            break;
        }
        state->parser->eager(true);
        // The head leaves with the response while the parser stays in the state to read the body.
        // The assignment below gives the moved-from object a definite empty value.
        Response head = std::move(state->parser->head);
        state->parser->head = Response{};
        head.redirects = hop;
        const std::string* where = head.header("location");
        // Unlike run, this path does not fail at the redirect limit: the redirect answer itself is
        // returned with its body. The same happens when its Location cannot be resolved.
        if (request.follow_redirects && is_followed_redirect(head.status) && where && hop < kMaxRedirects) {
            auto next = redirect_location(location, *where);
            if (next) {
                location = std::move(*next);
                continue;  // the state and its connection close here
            }
        }
        co_return StreamResponse{.head = std::move(head), .body = Body(std::move(state))};
    }
}

std::expected<std::shared_ptr<TransferClient>, std::string> transfer_client_new_blocking(
    TransferClientOptions options) {
    // The trust store is loaded only when the caller brought no TLS configuration. If that fails,
    // its text is returned and no client is made.
    if (!options.tls) {
        auto config = tls::trust_store_client_config_blocking();
        if (!config) return std::unexpected(config.error().to_string());
        options.tls = std::move(*config);
    }
    return TransferClient::create(std::move(options));
}

}  // namespace corvane::http
