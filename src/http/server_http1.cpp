// HTTP/1.1 of the server: the one Beast unit. Requests are parsed by one
// non-template parser fed from the connection's buffer; answers are written
// as bytes, so no Beast stream operation is instantiated.
//
// One reader task per connection does every read. It fills the buffer up to
// a read-ahead bound and ends at the connection's end; its end cancels
// whatever the connection is doing, which is how a client that leaves while
// its answer streams cancels the handler.
#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "http/server_transport.h"
#include "rt/alarm.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/panic.h"
#include "rt/select.h"

namespace corvane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// Answers the requests of one HTTP/1.1 connection in turn: a loop parses a head, gives the handler
// a request and a writer, and judges by the outcome whether to wait for another head. Input goes
// from the transport through the reader into `in_`, and from there through the parser into head
// fields or the body string; answers go from the writer straight to the transport. The writer and
// the loop share the connection's per-request flags, which building the head may change. A body
// must be read before the head is built, because a head built over an unread body gives up the
// connection.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(5);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Turns Beast's parse callbacks into plain fields. Syntax is checked by the base class; this class
// stores the head and copies body bytes into a string that the body read lends it. While no string
// is lent, body bytes are refused.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    std::string method;
    std::string target;
    int version = 11;
    std::vector<Header> headers;
    bool saw_content_length = false;
    bool saw_transfer_encoding = false;
    // Where body bytes go while the handler reads the body.
    std::string* body = nullptr;
    // The string never grows past this, so `cap - body->size()` in take() cannot wrap below zero.
    std::size_t cap = 0;

private:
    void on_request_impl(bhttp::verb, beast::string_view method_text, beast::string_view target_text,
                         int http_version, error_code&) override {
        version = http_version;
        method = std::string(method_text);
        target = std::string(target_text);
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value, error_code&) override {
        // The flags record that a field was present at all, which lets read_head() refuse a
        // request that carries both.
        if (field == bhttp::field::content_length) saw_content_length = true;
        if (field == bhttp::field::transfer_encoding) saw_transfer_encoding = true;
        // Lower-casing here is what makes lookups such as header("host") and header("expect") work
        // however the client spelled the name.
        headers.push_back({text::to_lower_ascii(name), std::string(value)});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view data, error_code& ec) override { return take(data, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
        return take(data, ec);
    }
    void on_finish_impl(error_code&) override {}

    // Takes a piece whole or not at all. With a cap of 10 and 8 bytes held, a piece of 3 exceeds
    // the 2 left, so it fails with body_limit and the string stays at 8.
    std::size_t take(beast::string_view data, error_code& ec) {
        if (!body) {
            ec = bhttp::error::body_limit;
            return 0;
        }
        if (data.size() > cap - body->size()) {
            ec = bhttp::error::body_limit;
            return 0;
        }
        body->append(data.data(), data.size());
        return data.size();
    }
};

// Empty for a status Beast has no name for; the status line then keeps its space and ends there,
// as in "HTTP/1.1 299 ".
std::string reason_of(std::uint16_t status) {
    const auto known = bhttp::int_to_status(status);
    if (known == bhttp::status::unknown) return {};
    return std::string(bhttp::obsolete_reason(known));
}

class Connection;

class Request final : public ServerRequest {
public:
    explicit Request(Connection& connection) : connection_(connection) {}
    asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t cap) override;

private:
    Connection& connection_;
};

// The state of one answer. It starts unsent, becomes head_sent_, and ends as finished_ or broken_;
// the connection goes on to another request only after an answer that finished and did not break.
class Writer final : public ResponseWriter {
public:
    explicit Writer(Connection& connection) : connection_(connection) {}
    asio::awaitable<std::expected<void, std::string>> send(ServerResponse response) override;
    asio::awaitable<std::expected<void, std::string>> send_head(ServerHead head) override;
    asio::awaitable<std::expected<void, std::string>> send_body(std::string_view chunk) override;
    asio::awaitable<std::expected<void, std::string>> finish() override;
    asio::awaitable<std::expected<void, std::string>> send_head_with(ServerHead head, std::string_view chunk,
                                                                     bool end) override;
    bool head_sent() const override { return head_sent_; }

    bool finished() const { return finished_; }
    bool broken() const { return broken_; }

private:
    friend class Connection;
    // The head's bytes; false when the handler's head cannot be sent.
    bool build_head(std::uint16_t status, const std::vector<Header>& headers,
                    std::optional<std::uint64_t> content_length, std::string& out);
    asio::awaitable<std::expected<void, std::string>> write(WriteBuffers data);

    Connection& connection_;
    // Set before the head is built, so a refused head counts too and the loop does not try its
    // fallback 500 on top of it.
    bool head_sent_ = false;
    bool finished_ = false;
    bool broken_ = false;
    // Stays false for a HEAD request even when the head announces chunked coding, so that no chunk
    // framing is written after it.
    bool chunked_ = false;
    bool no_body_ = false;
    std::optional<std::uint64_t> declared_{};
    // Body bytes accepted so far, counted for HEAD as well although none are written. It never
    // passes `declared_`, which keeps the subtraction in send_body() from wrapping.
    std::uint64_t sent_ = 0;
};

// Shared by two coroutines: reader() appends to `in_` and signals `changed_`, while requests()
// consumes from it and signals `room_`. No lock guards the members, so both must run on the same
// strand.
class Connection {
public:
    Connection(std::unique_ptr<ServerTransport> transport, std::string received, const ServerLimits& limits,
               const Handler& handler)
        : transport_(std::move(transport)), limits_(limits), clock_(clock_of(limits)), handler_(handler),
          in_(std::move(received)) {
        read_buffer_.resize(kReadSize);
    }

    asio::awaitable<void> run(rt::Clock::time_point first_deadline) {
        auto reading = reader();
        auto serving = requests(first_deadline);
        auto raced = rt::race_biased(std::move(reading), std::move(serving));
        co_await std::move(raced);
        // Closing waits for the race to end, because linger() runs inside the request loop and
        // still needs the socket open for reading.
        transport_->close();
    }

private:
    friend class Request;
    friend class Writer;

    std::size_t pending() const { return in_.size() - in_offset_; }

    // Stops once what waits unparsed reaches the read-ahead bound, and
    // again after each read, so neither a pipelining client nor a large
    // body can grow the buffer without end.
    asio::awaitable<void> reader() {
        // The bound leaves room for a whole head of the largest permitted size, so read_head() is
        // not left waiting for bytes the reader refuses to fetch. With the default limit it is
        // 65536 + 65536 = 131072; a read begun one byte below it can leave at most 196607 bytes
        // unparsed.
        const std::size_t ahead = limits_.header_limit + kReadSize;
        for (;;) {
            // Dropped bytes take no memory, so the bound does not apply once `discard_` is set.
            // The wait tests the flag too, which frees a reader that was already parked when the
            // answer began.
            if (!discard_ && pending() >= ahead) {
                auto room = room_.wait_until([this, ahead] { return discard_ || pending() < ahead; });
                co_await std::move(room);
            }
            auto reading = transport_->read_some(asio::buffer(read_buffer_));
            auto [ec, n] = co_await std::move(reading);
            // End of input and errors are treated alike: the reader returns and so decides the
            // race in run().
            if (ec) co_return;
            if (!discard_) in_.append(read_buffer_.data(), n);
            changed_.notify_waiters();
        }
    }

    // Waits for more bytes than `seen` until `deadline`; false at the
    // deadline. Bytes that are there win over a deadline that has passed.
    asio::awaitable<bool> more(std::size_t seen, rt::Clock::time_point deadline) {
        if (pending() > seen) co_return true;
        const auto executor = co_await asio::this_coro::executor;
        // Must be cleared before the alarm is set, or the mark of an earlier timeout would end
        // this wait at once.
        expired_ = false;
        rt::AlarmGuard alarm(rt::alarm_at(clock_, deadline, executor, [this] {
            expired_ = true;
            changed_.notify_waiters();
        }));
        auto arriving = changed_.wait_until([this, seen] { return pending() > seen || expired_; });
        co_await std::move(arriving);
        // Decided by the bytes, not by the alarm flag, so data that arrives together with the
        // deadline still counts.
        co_return pending() > seen;
    }

    // Advances an offset and shifts the string only after 64 KiB are used up, so small requests do
    // not each move the rest. With 100000 bytes held and 70000 used, the front is erased and 30000
    // remain at offset 0. Erasing invalidates pointers into `in_`, so this runs only after the
    // parser has returned.
    void consume(std::size_t n) {
        in_offset_ += n;
        if (in_offset_ == in_.size()) {
            in_.clear();
            in_offset_ = 0;
        } else if (in_offset_ >= kReadSize) {
            in_.erase(0, in_offset_);
            in_offset_ = 0;
        }
        room_.notify_waiters();
    }

    // Feeds the parser what the buffer holds; the parser's error, with
    // need_more meaning it took nothing and wants more.
    error_code feed() {
        error_code ec;
        const std::size_t used = parser_->put(asio::buffer(in_.data() + in_offset_, pending()), ec);
        consume(used);
        // A call that takes nothing and reports nothing would make callers that retry on success
        // spin forever; need_more sends them to wait instead.
        if (!ec && used == 0 && !parser_->is_done()) ec = bhttp::error::need_more;
        return ec;
    }

    asio::awaitable<bool> read_head(rt::Clock::time_point deadline) {
        // Each request gets a fresh parser, while bytes of a following request already received
        // stay in `in_` for the next round.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
        // Beast's own default limit would reject large bodies regardless of the handler's wish;
        // the cap given to read_body() governs instead.
        parser_->body_limit(boost::none);
        // Makes the parser stop at the end of the head. Body bytes stay in `in_` until the handler
        // asks for them; no string is lent yet to receive them.
        parser_->eager(false);
        for (;;) {
            if (pending() > 0) {
                const error_code ec = feed();
                if (parser_->is_header_done()) break;
                if (ec && ec != bhttp::error::need_more) co_return false;
                if (!ec) continue;
            }
            // Waits for strictly more than is there, since the parser could not go on with what it
            // had. If "GET / HT" is pending, its 8 bytes stay and the wait ends at the ninth.
            auto waiting = more(pending(), deadline);
            if (!co_await std::move(waiting)) co_return false;
        }
        // A length beside a transfer coding is how requests are smuggled
        // past a proxy that reads the other one; a coding that does not end
        // in chunked leaves the body without an end.
        if (parser_->saw_transfer_encoding && (parser_->saw_content_length || !parser_->chunked())) co_return false;
        // From here one call may run through chunk headers and chunk data together instead of
        // stopping after each part.
        parser_->eager(true);
        co_return true;
    }

    asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t cap) {
        auto failed = [](std::string text) {
            return std::unexpected(BodyError{.kind = BodyError::Kind::Failed, .message = std::move(text)});
        };
        if (body_taken_) co_return failed("request body already read");
        if (writer_->head_sent()) co_return failed("request body unread when the answer began");
        // Set before the length check, so a refusal as TooLarge also uses up the one read.
        body_taken_ = true;
        // Comes before the 100 Continue below, so a client that waits for permission is not
        // invited to send a body already known to be too large. It also keeps the reserve() that
        // follows within the cap.
        if (auto declared = parser_->content_length(); declared && *declared > cap)
            co_return std::unexpected(BodyError{.kind = BodyError::Kind::TooLarge,
                                                .message = fmt::format("request body exceeds {} bytes", cap)});
        std::string body;
        if (auto declared = parser_->content_length()) body.reserve(static_cast<std::size_t>(*declared));
        if (parser_->is_done()) co_return body;
        // The interim answer goes out only when the handler really reads the body; a handler that
        // answers straight away leaves a waiting client uninvited.
        if (const std::string* expect = request_->header("expect");
            expect && text::iequals_ascii(*expect, "100-continue") && parser_->version >= 11) {
            const WriteBuffers data{asio::buffer(kContinue)};
            auto writing = write_within(*transport_, data, limits_);
            if (const error_code ec = co_await std::move(writing); ec) co_return failed(ec.message());
        }
        // The string lives in this coroutine's frame, so each return after this point clears the
        // pointer first.
        parser_->body = &body;
        parser_->cap = cap;
        for (;;) {
            const error_code ec = pending() > 0 ? feed() : error_code(bhttp::error::need_more);
            if (parser_->is_done()) break;
            // Unlike the failures below, this leaves `broken_` unset. The handler can still
            // answer, and build_head() then finds the parser unfinished, announces the close and
            // arranges for the rest to be dropped.
            if (ec == bhttp::error::body_limit) {
                parser_->body = nullptr;
                co_return std::unexpected(BodyError{.kind = BodyError::Kind::TooLarge,
                                                    .message = fmt::format("request body exceeds {} bytes", cap)});
            }
            if (ec && ec != bhttp::error::need_more) {
                parser_->body = nullptr;
                broken_ = true;
                co_return failed(ec.message());
            }
            if (!ec) continue;
            // Computed anew for each wait, so the limit applies to the gap between arrivals and
            // not to the whole body.
            const auto deadline = rt::deadline_after(clock_.now(), limits_.body_timeout);
            auto waiting = more(pending(), deadline);
            if (!co_await std::move(waiting)) {
                parser_->body = nullptr;
                broken_ = true;
                co_return failed("request body stalled");
            }
        }
        parser_->body = nullptr;
        co_return body;
    }

    // A client still sending a body it was answered for would get a reset
    // from a close with its bytes unread, and a reset may destroy the
    // answer before the client has read it. So the sending side closes
    // first, and what still comes is read and dropped until the client
    // closes too, or for a bounded time.
    asio::awaitable<void> linger() {
        // Without `discard_` the request was read to its end, and the connection can close at
        // once.
        if (!discard_) co_return;
        error_code ignored;
        transport_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        // Ends at the time limit, or earlier when the client closes: the reader then returns and
        // wins the race in run().
        auto waiting = clock_.sleep_for(kLinger);
        co_await std::move(waiting);
    }

    asio::awaitable<void> requests(rt::Clock::time_point deadline) {
        for (;;) {
            auto reading = read_head(deadline);
            if (!co_await std::move(reading)) co_return;
            Request request(*this);
            request.method = parser_->method;
            request.target = parser_->target;
            request.headers = std::move(parser_->headers);
            if (parser_->content_length()) request.content_length = *parser_->content_length();
            // A parser that is already done after the head has no body to deliver.
            request.has_body = !parser_->is_done();
            if (const std::string* host = request.header("host")) request.authority = *host;
            Writer writer(*this);
            // read_body() and build_head() reach the current request through these members, so
            // they are set before the handler is called and cleared once the answer is over.
            request_ = &request;
            writer_ = &writer;
            // `discard_` needs no reset here: build_head() sets it together with a false
            // `keep_alive_`, so no further request follows.
            body_taken_ = false;
            broken_ = false;
            head_only_ = request.method == "HEAD";
            keep_alive_ = parser_->keep_alive() && parser_->version >= 11;
            auto handling = handler_(request, writer);
            std::exception_ptr failure;
            try {
                co_await std::move(handling);
            } catch (const boost::system::system_error& e) {
                // The connection's own end reaches the handler this way.
                if (e.code() == asio::error::operation_aborted) throw;
                failure = std::current_exception();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                rt::report_panic("http handler failed", failure);
                // Cleared before the fallback below, so that a 500 sent for a handler that threw
                // already says "connection: close".
                keep_alive_ = false;
            }
            if (!writer.head_sent()) {
                auto fallback = writer.send(ServerResponse{.status = 500});
                co_await std::move(fallback);
            }
            request_ = nullptr;
            writer_ = nullptr;
            // A cut answer can only be shown to the client by the close, so these cases skip
            // linger(). A body that stalled or broke its framing also ends here, since the start
            // of the next request cannot be found.
            if (failure || !writer.finished() || writer.broken() || broken_) co_return;
            if (!keep_alive_) {
                auto lingering = linger();
                co_await std::move(lingering);
                co_return;
            }
            deadline = rt::deadline_after(clock_.now(), limits_.header_timeout);
        }
    }

    std::unique_ptr<ServerTransport> transport_;
    // This and the handler are held by reference and must outlive the connection.
    const ServerLimits& limits_;
    rt::Clock& clock_;
    const Handler& handler_;
    std::string in_;
    std::size_t in_offset_ = 0;
    std::string read_buffer_;
    // Set once the rest of the connection's bytes can only be dropped.
    bool discard_ = false;
    // Set by the alarm of the wait in more().
    bool expired_ = false;
    rt::Notify changed_;
    rt::Notify room_;
    std::optional<RequestParser> parser_;
    Request* request_ = nullptr;
    Writer* writer_ = nullptr;
    bool body_taken_ = false;
    bool broken_ = false;
    bool head_only_ = false;
    bool keep_alive_ = true;
};

asio::awaitable<std::expected<std::string, BodyError>> Request::read_body(std::size_t cap) {
    return connection_.read_body(cap);
}

// Besides producing the bytes, fixes how the body will be framed (`declared_`, `chunked_`,
// `no_body_`) and may end keep-alive, so it runs once per answer. Statuses below 200 are refused,
// since an interim head would leave the request without its final answer.
bool Writer::build_head(std::uint16_t status, const std::vector<Header>& given,
                        std::optional<std::uint64_t> content_length, std::string& out) {
    std::vector<Header> headers;
    const bool length_status = status != 204 && status != 304;
    bool length_in_place = false;
    if (status < 200 || status > 999 ||
        !answer_headers(given, headers, length_status ? content_length : std::nullopt, &length_in_place))
        return false;
    Connection& c = connection_;
    no_body_ = status == 204 || status == 304 || c.head_only_;
    // A body the handler left unread cannot be skipped without reading it;
    // the connection ends after this answer instead.
    if (!c.parser_->is_done()) {
        c.keep_alive_ = false;
        c.discard_ = true;
        c.room_.notify_waiters();
    }
    out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
    for (const Header& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    if (length_status) {
        if (content_length) {
            declared_ = content_length;
            // Skipped when the handler's own matching length header was kept among the others, so
            // the length is not sent twice.
            if (!length_in_place) out += fmt::format("content-length: {}\r\n", *content_length);
        } else if (c.parser_->version >= 11) {
            chunked_ = !c.head_only_;
            out += "transfer-encoding: chunked\r\n";
        } else {
            // An HTTP/1.0 client learns the end of an open-ended body from
            // the close.
            c.keep_alive_ = false;
        }
    } else if (content_length && *content_length != 0) {
        return false;
    }
    // Written last, because the unread-body and open-ended cases above may have cleared the flag.
    if (!c.keep_alive_) out += "connection: close\r\n";
    out += "\r\n";
    return true;
}

// The one path by which answers reach the transport. A failure marks the answer broken, which
// makes later calls fail and the loop close. The buffers are only views, so the caller's strings
// must live until this completes.
asio::awaitable<std::expected<void, std::string>> Writer::write(WriteBuffers data) {
    auto writing = write_within(*connection_.transport_, data, connection_.limits_);
    const error_code ec = co_await std::move(writing);
    if (ec) {
        broken_ = true;
        co_return std::unexpected(ec.message());
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Writer::send(ServerResponse response) {
    if (head_sent_) co_return std::unexpected(std::string("answer already begun"));
    head_sent_ = true;
    std::string head;
    if (!build_head(response.status, response.headers, response.body.size(), head)) {
        broken_ = true;
        co_return std::unexpected(std::string("answer head cannot be sent"));
    }
    // The head was built with the full body size, so a HEAD request answered with "ok" gets
    // "content-length: 2" and no body bytes.
    std::string_view body = no_body_ ? std::string_view() : std::string_view(response.body);
    sent_ = response.body.size();
    auto writing = write(WriteBuffers{asio::buffer(head), asio::buffer(body)});
    auto written = co_await std::move(writing);
    if (written) finished_ = true;
    co_return written;
}

asio::awaitable<std::expected<void, std::string>> Writer::send_head(ServerHead head) {
    if (head_sent_) co_return std::unexpected(std::string("answer already begun"));
    head_sent_ = true;
    std::string text;
    if (!build_head(head.status, head.headers, head.content_length, text)) {
        broken_ = true;
        co_return std::unexpected(std::string("answer head cannot be sent"));
    }
    auto writing = write(WriteBuffers{asio::buffer(text)});
    co_return co_await std::move(writing);
}

asio::awaitable<std::expected<void, std::string>> Writer::send_head_with(ServerHead head, std::string_view chunk,
                                                                         bool end) {
    if (head_sent_) co_return std::unexpected(std::string("answer already begun"));
    head_sent_ = true;
    std::string text;
    if (!build_head(head.status, head.headers, head.content_length, text)) {
        broken_ = true;
        co_return std::unexpected(std::string("answer head cannot be sent"));
    }
    // With a declared length of 10, a chunk of 4 and `end` set, head and chunk go out together and
    // finish() then fails on 4 < 10, just as separate calls would. A chunk that is too long takes
    // the next branch, where send_body() refuses it after the head.
    if (declared_ && !no_body_ && !chunk.empty() && chunk.size() <= *declared_) {
        // A chunk within the declared length goes with the head; finish
        // checks the length as after send_body.
        sent_ += chunk.size();
        auto writing = write(WriteBuffers{asio::buffer(text), asio::buffer(chunk)});
        if (auto written = co_await std::move(writing); !written) co_return written;
        if (!end) co_return std::expected<void, std::string>{};
        auto finishing = finish();
        co_return co_await std::move(finishing);
    }
    if (!chunked_ || no_body_) {
        // A declared length or no body at all: the checks of send_body and
        // finish decide, after the head as it would have gone alone.
        auto writing = write(WriteBuffers{asio::buffer(text)});
        if (auto written = co_await std::move(writing); !written) co_return written;
        if (!chunk.empty()) {
            auto sending = send_body(chunk);
            if (auto sent = co_await std::move(sending); !sent) co_return sent;
        }
        if (!end) co_return std::expected<void, std::string>{};
        auto finishing = finish();
        co_return co_await std::move(finishing);
    }
    static constexpr std::string_view kChunkEnd = "\r\n0\r\n\r\n";
    std::string_view tail;
    if (!chunk.empty()) {
        // Puts the size line, in hexadecimal, behind the head. For "hello" with `end` set,
        // "5\r\n", the chunk and the tail give "5\r\nhello\r\n0\r\n\r\n".
        text += fmt::format("{:x}\r\n", chunk.size());
        tail = end ? kChunkEnd : kChunkEnd.substr(0, 2);
    } else if (end) {
        // An empty chunk gets no size line, since size 0 marks the end of the body; only the end
        // marker is sent, without the line break that closes chunk data.
        tail = kChunkEnd.substr(2);
    }
    sent_ += chunk.size();
    auto writing = write(WriteBuffers{asio::buffer(text), asio::buffer(chunk), asio::buffer(tail)});
    if (auto written = co_await std::move(writing); !written) co_return written;
    // Set directly, because the end marker is already out and finish() would send a second one.
    if (end) finished_ = true;
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Writer::send_body(std::string_view chunk) {
    if (!head_sent_ || finished_) co_return std::unexpected(std::string("no answer body is open"));
    if (broken_) co_return std::unexpected(std::string("answer broken"));
    // Compares with what is left instead of adding, so a large chunk cannot overflow the sum. With
    // 10 declared and 7 sent, a chunk of 4 exceeds 3 and breaks the answer.
    if (declared_ && chunk.size() > *declared_ - sent_) {
        broken_ = true;
        co_return std::unexpected(std::string("answer exceeds its declared length"));
    }
    // A HEAD request may have its body calls run as for GET, while a body for a 204 or 304 is a
    // mistake of the handler and fails.
    if (no_body_ && !chunk.empty() && !connection_.head_only_) {
        broken_ = true;
        co_return std::unexpected(std::string("this status carries no body"));
    }
    sent_ += chunk.size();
    // An empty chunk must stop here: written in chunked form, its size of 0 would end the body
    // early.
    if (no_body_ || chunk.empty()) co_return std::expected<void, std::string>{};
    if (!chunked_) {
        auto writing = write(WriteBuffers{asio::buffer(chunk)});
        co_return co_await std::move(writing);
    }
    const std::string size_line = fmt::format("{:x}\r\n", chunk.size());
    auto writing = write(WriteBuffers{asio::buffer(size_line), asio::buffer(chunk), asio::buffer("\r\n", 2)});
    co_return co_await std::move(writing);
}

asio::awaitable<std::expected<void, std::string>> Writer::finish() {
    if (!head_sent_ || finished_) co_return std::unexpected(std::string("no answer body is open"));
    if (broken_) co_return std::unexpected(std::string("answer broken"));
    // HEAD is exempt, so a handler may declare the length and finish without producing the body.
    if (declared_ && sent_ < *declared_ && !connection_.head_only_) {
        broken_ = true;
        co_return std::unexpected(std::string("answer is short of its declared length"));
    }
    // Only chunked coding needs an end marker; otherwise the length or the close tells the client
    // where the body ends.
    if (chunked_) {
        auto writing = write(WriteBuffers{asio::buffer("0\r\n\r\n", 5)});
        auto written = co_await std::move(writing);
        if (!written) co_return written;
    }
    finished_ = true;
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<void> serve_http1(std::unique_ptr<ServerTransport> transport, std::string received,
                                  std::chrono::steady_clock::time_point head_deadline, const ServerLimits& limits,
                                  const Handler& handler) {
    // Lives in this coroutine's frame until run() is over, which keeps `this` valid for the reader
    // and the request loop. The bytes already received go in front of what the reader fetches.
    Connection connection(std::move(transport), std::move(received), limits, handler);
    auto running = connection.run(head_deadline);
    co_await std::move(running);
}

}  // namespace corvane::http::detail
