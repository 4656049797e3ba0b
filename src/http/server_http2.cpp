// HTTP/2 of the server: the one libnghttp2 unit.
//
// One connection object owns the nghttp2 session, and everything that
// touches it runs on the connection's strand: a reader task feeding the
// session, a writer task sending what the session has queued, an idle
// watch, and one handler coroutine per stream spawned onto the same
// strand. The session's callbacks only record what happened; cancellations
// and handler starts they ask for run after the session call returns.
//
// Flow control both ways: request bodies are acknowledged (WINDOW_UPDATE)
// only as the handler reads them, so a stream buffers at most its window;
// an answer's chunk is handed to the session through the data callback and
// send_body waits until the session has taken all of it.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "http/server_transport.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/panic.h"
#include "rt/select.h"

namespace corvane::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Bytes gathered from the session before one transport write: a streamed
// body moves in a quarter as many writes and wake-ups as at 64 KiB. A
// connection without open streams gives the buffer back.
constexpr std::size_t kWriteBatch = 256 * 1024;
// The batch may end one frame past kWriteBatch: the buffer's bound, a full
// batch plus one whole DATA frame (its 9-byte header and the default 16 KiB
// payload).
constexpr std::size_t kWriteBatchCapacity = kWriteBatch + 9 + 16 * 1024;
// Receive windows: what one stream, and the whole connection, may have sent
// that its handlers have not read yet.
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// What a header list's size adds per field to its name and value.
constexpr std::size_t kFieldOverhead = 32;

class Connection;

struct Stream;

class Request final : public ServerRequest {
public:
    explicit Request(Stream& stream) : stream_(stream) {}
    asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t cap) override;

private:
    Stream& stream_;
};

class Writer final : public ResponseWriter {
public:
    explicit Writer(Stream& stream) : stream_(stream) {}
    asio::awaitable<std::expected<void, std::string>> send(ServerResponse response) override;
    asio::awaitable<std::expected<void, std::string>> send_head(ServerHead head) override;
    asio::awaitable<std::expected<void, std::string>> send_body(std::string_view chunk) override;
    asio::awaitable<std::expected<void, std::string>> finish() override;
    bool head_sent() const override;

private:
    Stream& stream_;
    bool finished_ = false;
};

struct Stream {
    Stream(Connection& c, std::int32_t stream_id) : connection(c), id(stream_id), request(*this), writer(*this) {}

    Connection& connection;
    const std::int32_t id;
    Request request;
    Writer writer;
    std::size_t header_bytes = 0;
    bool counted = false;  // counted among the open streams
    // Request body: received and not yet read, whether it ended, whether
    // the handler gave up on it.
    std::string body_in;
    bool body_end = false;
    bool body_taken = false;
    bool body_abandoned = false;
    // Answer.
    bool head_sent = false;
    bool broken = false;
    bool head_only = false;
    // HEAD, 204 or 304: the head is the whole answer.
    bool no_body = false;
    bool eof_requested = false;
    bool eof_sent = false;
    std::optional<std::uint64_t> declared;
    std::uint64_t sent = 0;
    std::string_view pending;
    std::size_t pending_offset = 0;
    // Stream state.
    bool closed = false;
    bool running = false;
    rt::Notify changed;
    asio::cancellation_signal cancel;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::unique_ptr<ServerTransport> transport, const ServerLimits& limits, const Handler& handler)
        : transport_(std::move(transport)), limits_(limits), clock_(clock_of(limits)), handler_(handler) {
        read_buffer_.resize(kReadSize);
    }

    ~Connection() {
        deleting_ = true;
        if (session_) nghttp2_session_del(session_);
    }

    bool start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
        const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) return false;
        // The session is told it allows more streams than the client is
        // (settings_frame_out rewrites the value on the wire): a stream
        // beyond the advertised limit is then refused on its own
        // (on_begin_headers) where the session would end the whole
        // connection with a PROTOCOL_ERROR once the client has acked.
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, session_stream_limit()},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
             static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX))},
        };
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
        return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
    }

    asio::awaitable<void> run(std::string received) {
        executor_ = co_await asio::this_coro::executor;
        try {
            if (feed(received)) {
                auto reading = reader();
                auto writing = writer();
                auto watching = idle_watch();
                auto raced = rt::race_biased(std::move(reading), std::move(writing), std::move(watching));
                co_await std::move(raced);
            }
        } catch (...) {
            end();
            throw;
        }
        end();
        // Handlers end at their next await; the connection is only done
        // once they have.
        auto ended = handlers_done_.wait_until([this] { return running_ == 0; });
        co_await std::move(ended);
    }

    // Streams and handlers' calls into the session.
    bool dead() const { return dead_; }
    nghttp2_session* session() { return session_; }
    const ServerLimits& limits() const { return limits_; }
    rt::Clock& clock() { return clock_; }
    void flush() {
        flush_ = true;
        wake_writer_.notify_waiters();
    }
    // Gives the receive window of bytes no handler will read back to the
    // client.
    void consume(Stream& s, std::size_t n) {
        if (n == 0 || dead_) return;
        if (s.closed)
            nghttp2_session_consume_connection(session_, n);
        else
            nghttp2_session_consume(session_, s.id, n);
        flush();
    }
    void abandon_body(Stream& s) {
        if (s.body_abandoned) return;
        s.body_abandoned = true;
        consume(s, s.body_in.size());
        s.body_in.clear();
    }
    void reset(Stream& s, std::uint32_t code) {
        s.broken = true;
        if (dead_ || s.closed) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
        flush();
    }

private:
    static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

    // Room for the streams refused in one read: each stays open in the
    // session until its RST_STREAM is out.
    std::uint32_t session_stream_limit() const {
        const std::uint32_t advertised = limits_.max_concurrent_streams;
        return advertised > UINT32_MAX / 2 ? UINT32_MAX : advertised * 2;
    }

    // The connection's first frame is the SETTINGS of start(): its
    // MAX_CONCURRENT_STREAMS goes out as the advertised limit.
    void settings_frame_out(std::string& bytes) {
        if (settings_sent_) return;
        constexpr std::size_t kFrameHead = 9;
        constexpr std::size_t kEntry = 6;
        if (bytes.size() < kFrameHead) return;
        settings_sent_ = true;
        auto byte = [&bytes](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
        const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
        if (byte(3) != NGHTTP2_SETTINGS || bytes.size() < kFrameHead + length) return;
        for (std::size_t at = kFrameHead; at + kEntry <= kFrameHead + length; at += kEntry) {
            if (((std::uint16_t{byte(at)} << 8) | byte(at + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
            const std::uint32_t value = limits_.max_concurrent_streams;
            for (std::size_t i = 0; i < 4; ++i) bytes[at + 2 + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
        }
    }

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // Hands bytes to the session and runs what its callbacks asked for;
    // false when the session refused them (the connection ends).
    bool feed(std::string_view bytes) {
        const ssize_t used =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        after_callbacks();
        if (used < 0) return false;
        flush();
        return !client_goaway_;
    }

    void after_callbacks() {
        auto starting = std::move(to_start_);
        to_start_.clear();
        for (auto& s : starting) start_handler(std::move(s));
        auto cancelling = std::move(to_cancel_);
        to_cancel_.clear();
        for (auto& s : cancelling)
            if (s->running) s->cancel.emit(asio::cancellation_type::terminal);
        if (leftover_ > 0 && !dead_) {
            nghttp2_session_consume_connection(session_, leftover_);
            leftover_ = 0;
            flush();
        }
    }

    void start_handler(std::shared_ptr<Stream> s) {
        if (dead_ || s->closed) return;
        s->running = true;
        ++running_;
        auto body = run_handler(shared_from_this(), s);
        // The completion handler holds the stream, whose signal co_spawn's
        // slot points into, until co_spawn is done with it. The signal is
        // only ever emitted on this strand while the handler runs, so the
        // forwarding into the handler happens inline.
        auto on_end = [s](std::exception_ptr) {};
        asio::co_spawn(executor_, std::move(body), asio::bind_cancellation_slot(s->cancel.slot(), std::move(on_end)));
    }

    static asio::awaitable<void> run_handler(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> s) {
        try {
            auto handling = connection->handler_(s->request, s->writer);
            co_await std::move(handling);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted)
                rt::report_panic("http/2 handler failed", std::current_exception());
        } catch (...) {
            rt::report_panic("http/2 handler failed", std::current_exception());
        }
        connection->handler_ended(*s);
    }

    // Whatever the handler left undone, without awaiting: it may have been
    // cancelled.
    void handler_ended(Stream& s) {
        s.running = false;
        if (!dead_ && !s.closed) {
            if (!s.head_sent) {
                s.head_sent = true;
                s.eof_requested = true;
                const nghttp2_nv status{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                                        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("500")), 7, 3,
                                        NGHTTP2_NV_FLAG_NONE};
                nghttp2_submit_response(session_, s.id, &status, 1, nullptr);
                flush();
            } else if (!s.eof_requested && !s.broken) {
                reset(s, NGHTTP2_INTERNAL_ERROR);
            }
            s.pending = {};
            if (!s.body_end) abandon_body(s);
        }
        if (--running_ == 0) handlers_done_.notify_waiters();
    }

    asio::awaitable<void> reader() {
        for (;;) {
            auto reading = transport_->read_some(asio::buffer(read_buffer_));
            auto [ec, n] = co_await std::move(reading);
            if (ec) co_return;
            if (!feed(std::string_view(read_buffer_.data(), n))) co_return;
        }
    }

    asio::awaitable<void> writer() {
        for (;;) {
            flush_ = false;
            out_.clear();
            while (out_.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                const ssize_t n = nghttp2_session_mem_send(session_, &data);
                if (n < 0) co_return;
                if (n == 0) break;
                // Small answers keep a small buffer; a large batch grows it
                // once to its bound instead of doubling past it.
                const std::size_t need = out_.size() + static_cast<std::size_t>(n);
                if (need > out_.capacity() && need > kWriteBatch / 2)
                    out_.reserve(std::max(need, kWriteBatchCapacity));
                out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            after_callbacks();
            settings_frame_out(out_);
            if (!out_.empty()) {
                auto writing = write_within(*transport_, WriteBuffers{asio::buffer(out_)}, limits_);
                if (const error_code ec = co_await std::move(writing); ec) co_return;
                continue;
            }
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
            if (open_ == 0) std::string().swap(out_);
            auto waiting = wake_writer_.wait_until([this] { return flush_; });
            co_await std::move(waiting);
        }
    }

    // A connection without an open stream for the idle bound is told to go
    // away; the writer ends once the GOAWAY is out.
    asio::awaitable<void> idle_watch() {
        for (;;) {
            auto idle = idle_changed_.wait_until([this] { return open_ == 0; });
            co_await std::move(idle);
            const std::uint64_t opened = opened_;
            auto busy = idle_changed_.wait_until([this, opened] { return opened_ != opened; });
            auto expiry = clock_.sleep_for(limits_.idle_timeout);
            auto raced = rt::race_biased(std::move(busy), std::move(expiry));
            auto outcome = co_await std::move(raced);
            if (outcome.index() == 1) break;
        }
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        flush();
        auto never = never_.notified();
        co_await std::move(never);
    }

    void end() {
        if (dead_) return;
        dead_ = true;
        transport_->close();
        for (auto& [id, s] : streams_) {
            s->closed = true;
            s->changed.notify_waiters();
        }
        for (auto& [id, s] : streams_)
            if (s->running) s->cancel.emit(asio::cancellation_type::terminal);
        streams_.clear();
        for (auto& s : to_cancel_)
            if (s->running) s->cancel.emit(asio::cancellation_type::terminal);
        to_cancel_.clear();
        to_start_.clear();
    }

    // --- session callbacks ---------------------------------------------------

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Connection& c = self(user_data);
        if (c.deleting_) return 0;
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        // Beyond the advertised limit: refused alone, the others go on. Its
        // headers and body are then passed over, as for any unknown stream.
        if (c.streams_.size() >= c.limits_.max_concurrent_streams) {
            nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        auto s = std::make_shared<Stream>(c, frame->hd.stream_id);
        s->request.protocol = Protocol::Http2;
        c.streams_[frame->hd.stream_id] = std::move(s);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        Connection& c = self(user_data);
        if (c.deleting_) return 0;
        Stream* s = c.find(frame->hd.stream_id);
        if (!s) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts them: 32 octets
        // per field besides its name and value, so fields HPACK sends in a
        // byte each still add up.
        s->header_bytes += namelen + valuelen + kFieldOverhead;
        if (s->header_bytes > c.limits_.header_limit) return NGHTTP2_ERR_CALLBACK_FAILURE;
        // Trailers are checked for size and otherwise ignored.
        if (s->counted || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        ServerRequest& r = s->request;
        if (n == ":method") {
            r.method = std::move(v);
        } else if (n == ":path") {
            r.target = std::move(v);
        } else if (n == ":authority") {
            r.authority = std::move(v);
        } else if (n.starts_with(':')) {
            // :scheme and :protocol say nothing the handler uses.
        } else {
            if (n == "content-length") {
                std::uint64_t length = 0;
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
                if (ec == std::errc() && end == v.data() + v.size()) r.content_length = length;
            }
            if (n == "host" && r.authority.empty()) r.authority = v;
            r.headers.push_back({std::string(n), std::move(v)});
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Connection& c = self(user_data);
        if (c.deleting_) return 0;
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            c.client_goaway_ = true;
            return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto it = c.streams_.find(frame->hd.stream_id);
        if (it == c.streams_.end()) return 0;
        const std::shared_ptr<Stream>& s = it->second;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->counted) {
            s->counted = true;
            ++c.open_;
            ++c.opened_;
            c.idle_changed_.notify_waiters();
            s->head_only = s->request.method == "HEAD";
            c.to_start_.push_back(s);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) s->request.has_body = false;
            s->body_end = true;
            s->changed.notify_waiters();
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        Connection& c = self(user_data);
        if (c.deleting_) return 0;
        Stream* s = c.find(stream_id);
        if (!s || s->body_abandoned) {
            if (s)
                nghttp2_session_consume(c.session_, stream_id, len);
            else
                c.leftover_ += len;
            return 0;
        }
        s->body_in.append(reinterpret_cast<const char*>(data), len);
        s->changed.notify_waiters();
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        Connection& c = self(user_data);
        if (c.deleting_) return 0;
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        Stream* s = c.find(frame->hd.stream_id);
        if (!s) return 0;
        s->eof_sent = true;
        s->changed.notify_waiters();
        // The answer is complete while the client still sends a body no
        // one will read: tell it to stop.
        if (!s->body_end) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Connection& c = self(user_data);
        if (c.deleting_) return 0;
        auto it = c.streams_.find(stream_id);
        if (it == c.streams_.end()) return 0;
        std::shared_ptr<Stream> s = std::move(it->second);
        c.streams_.erase(it);
        s->closed = true;
        c.leftover_ += s->body_in.size();
        s->body_in.clear();
        s->changed.notify_waiters();
        if (s->counted) {
            --c.open_;
            c.idle_changed_.notify_waiters();
        }
        // Closed before its answer was complete: the client reset it.
        if (s->running && !s->eof_sent) c.to_cancel_.push_back(s);
        return 0;
    }

    friend ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                               nghttp2_data_source*, void*);

    std::unique_ptr<ServerTransport> transport_;
    const ServerLimits limits_;
    rt::Clock& clock_;
    const Handler handler_;
    nghttp2_session* session_ = nullptr;
    asio::any_io_executor executor_;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::vector<std::shared_ptr<Stream>> to_start_;
    std::vector<std::shared_ptr<Stream>> to_cancel_;
    std::size_t leftover_ = 0;
    std::size_t open_ = 0;
    std::uint64_t opened_ = 0;
    std::size_t running_ = 0;
    bool dead_ = false;
    bool deleting_ = false;
    bool client_goaway_ = false;
    bool settings_sent_ = false;
    bool flush_ = false;
    std::string read_buffer_;
    std::string out_;
    rt::Notify wake_writer_;
    rt::Notify idle_changed_;
    rt::Notify handlers_done_;
    rt::Notify never_;
};

// The session pulls an answer's bytes from the chunk send_body is waiting
// on; with none there the stream is deferred until the next one.
ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source* source, void*) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    if (s.pending_offset < s.pending.size()) {
        const std::size_t n = std::min(length, s.pending.size() - s.pending_offset);
        std::memcpy(buf, s.pending.data() + s.pending_offset, n);
        s.pending_offset += n;
        if (s.pending_offset == s.pending.size()) s.changed.notify_waiters();
        return static_cast<ssize_t>(n);
    }
    if (s.eof_requested) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
}

std::expected<void, std::string> gone() { return std::unexpected(std::string("client gone")); }

// Waits until `ready` holds, the stream closes or the connection ends,
// within `bound`; false when the bound passed first.
asio::awaitable<bool> wait_stream(Stream& s, std::function<bool()> ready, rt::Clock& clock,
                                  std::chrono::milliseconds bound) {
    Connection& c = s.connection;
    auto until = s.changed.wait_until([&s, &c, ready = std::move(ready)] { return ready() || s.closed || c.dead(); });
    auto expiry = clock.sleep_for(bound);
    auto raced = rt::race_biased(std::move(until), std::move(expiry));
    auto outcome = co_await std::move(raced);
    co_return outcome.index() == 0;
}

asio::awaitable<std::expected<std::string, BodyError>> Request::read_body(std::size_t cap) {
    Stream& s = stream_;
    Connection& c = s.connection;
    auto failed = [](std::string text) {
        return std::unexpected(BodyError{.kind = BodyError::Kind::Failed, .message = std::move(text)});
    };
    auto too_large = [&c, &s, cap] {
        c.abandon_body(s);
        return std::unexpected(
            BodyError{.kind = BodyError::Kind::TooLarge, .message = fmt::format("request body exceeds {} bytes", cap)});
    };
    if (s.body_taken) co_return failed("request body already read");
    if (s.head_sent) co_return failed("request body unread when the answer began");
    s.body_taken = true;
    if (content_length && *content_length > cap) co_return too_large();
    std::string body;
    if (content_length) body.reserve(static_cast<std::size_t>(*content_length));
    for (;;) {
        if (!s.body_in.empty()) {
            if (s.body_in.size() > cap - body.size()) co_return too_large();
            body += s.body_in;
            c.consume(s, s.body_in.size());
            s.body_in.clear();
        }
        if (s.body_end) co_return body;
        if (s.closed || c.dead()) co_return failed("client reset the stream");
        auto waiting = wait_stream(
            s, [&s] { return !s.body_in.empty() || s.body_end; }, c.clock(), c.limits().body_timeout);
        if (!co_await std::move(waiting)) {
            c.abandon_body(s);
            co_return failed("request body stalled");
        }
    }
}

bool Writer::head_sent() const { return stream_.head_sent; }

asio::awaitable<std::expected<void, std::string>> Writer::send(ServerResponse response) {
    ServerHead head{.status = response.status, .headers = std::move(response.headers),
                    .content_length = response.body.size()};
    auto heading = send_head(std::move(head));
    auto headed = co_await std::move(heading);
    if (!headed) co_return headed;
    auto sending = send_body(response.body);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
    auto finishing = finish();
    co_return co_await std::move(finishing);
}

asio::awaitable<std::expected<void, std::string>> Writer::send_head(ServerHead head) {
    Stream& s = stream_;
    Connection& c = s.connection;
    if (s.head_sent) co_return std::unexpected(std::string("answer already begun"));
    s.head_sent = true;
    if (s.closed || c.dead()) co_return gone();
    std::vector<Header> headers;
    const bool no_body_status = head.status == 204 || head.status == 304;
    bool length_in_place = false;
    if (head.status < 200 || head.status > 999 ||
        !answer_headers(head.headers, headers, no_body_status ? std::nullopt : head.content_length,
                        &length_in_place) ||
        (no_body_status && head.content_length && *head.content_length != 0)) {
        c.reset(s, NGHTTP2_INTERNAL_ERROR);
        co_return std::unexpected(std::string("answer head cannot be sent"));
    }
    const std::string status = std::to_string(head.status);
    std::string length;
    if (head.content_length && !no_body_status) {
        s.declared = head.content_length;
        length = std::to_string(*head.content_length);
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size() + 2);
    auto add = [&nva](std::string_view name, std::string_view value) {
        nva.push_back(nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                                 const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                                 name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const Header& h : headers) add(h.name, h.value);
    if (!length.empty() && !length_in_place) add("content-length", length);
    int submitted = 0;
    if (s.head_only || no_body_status) {
        s.no_body = true;
        s.eof_requested = true;
        submitted = nghttp2_submit_response(c.session(), s.id, nva.data(), nva.size(), nullptr);
    } else {
        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        provider.read_callback = &read_answer;
        submitted = nghttp2_submit_response(c.session(), s.id, nva.data(), nva.size(), &provider);
    }
    if (submitted != 0) {
        c.reset(s, NGHTTP2_INTERNAL_ERROR);
        co_return std::unexpected(std::string("answer head cannot be sent"));
    }
    c.flush();
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Writer::send_body(std::string_view chunk) {
    Stream& s = stream_;
    Connection& c = s.connection;
    if (!s.head_sent || finished_) co_return std::unexpected(std::string("no answer body is open"));
    if (s.broken) co_return std::unexpected(std::string("answer broken"));
    if (s.closed || c.dead()) co_return gone();
    if (s.declared && chunk.size() > *s.declared - s.sent) {
        c.reset(s, NGHTTP2_INTERNAL_ERROR);
        co_return std::unexpected(std::string("answer exceeds its declared length"));
    }
    if (s.no_body && !s.head_only && !chunk.empty()) {
        c.reset(s, NGHTTP2_INTERNAL_ERROR);
        co_return std::unexpected(std::string("this status carries no body"));
    }
    s.sent += chunk.size();
    if (s.no_body || chunk.empty()) co_return std::expected<void, std::string>{};
    s.pending = chunk;
    s.pending_offset = 0;
    // The chunk belongs to the caller: the session must not see it once
    // this call is over, however it ends.
    struct Clear {
        Stream& s;
        ~Clear() {
            s.pending = {};
            s.pending_offset = 0;
        }
    } clear{s};
    nghttp2_session_resume_data(c.session(), s.id);
    c.flush();
    auto waiting = wait_stream(
        s, [&s] { return s.pending_offset == s.pending.size(); }, rt::system_clock(), c.limits().send_timeout);
    const bool in_time = co_await std::move(waiting);
    if (s.closed || c.dead()) co_return gone();
    if (!in_time) {
        c.reset(s, NGHTTP2_CANCEL);
        co_return std::unexpected(std::string("client took no data in time"));
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Writer::finish() {
    Stream& s = stream_;
    Connection& c = s.connection;
    if (!s.head_sent || finished_) co_return std::unexpected(std::string("no answer body is open"));
    if (s.broken) co_return std::unexpected(std::string("answer broken"));
    if (s.declared && s.sent < *s.declared && !s.head_only) {
        c.reset(s, NGHTTP2_INTERNAL_ERROR);
        co_return std::unexpected(std::string("answer is short of its declared length"));
    }
    finished_ = true;
    if (s.no_body) co_return std::expected<void, std::string>{};
    if (s.closed || c.dead()) co_return gone();
    s.eof_requested = true;
    nghttp2_session_resume_data(c.session(), s.id);
    c.flush();
    auto waiting = wait_stream(s, [&s] { return s.eof_sent; }, rt::system_clock(), c.limits().send_timeout);
    const bool in_time = co_await std::move(waiting);
    if (s.eof_sent) co_return std::expected<void, std::string>{};
    if (s.closed || c.dead()) co_return gone();
    if (!in_time) {
        c.reset(s, NGHTTP2_CANCEL);
        co_return std::unexpected(std::string("client took no data in time"));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<void> serve_http2(std::unique_ptr<ServerTransport> transport, std::string received,
                                  const ServerLimits& limits, const Handler& handler) {
    auto connection = std::make_shared<Connection>(std::move(transport), limits, handler);
    if (!connection->start()) co_return;
    auto running = connection->run(std::move(received));
    co_await std::move(running);
}

}  // namespace corvane::http::detail
