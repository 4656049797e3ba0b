// The gRPC transport: one nghttp2 client session per channel.
//
// The socket belongs to a strand, and two detached tasks on it hold the
// connection's core: a reader feeding the session and a writer sending what
// the session has queued. The session itself and the calls' state are
// guarded by one mutex, so callers' coroutines on any thread of the pool can
// submit calls and take answers; the session's callbacks only record what
// happened. Waiters look at a change counter (an atomic, so no lock is taken
// inside a Notify's condition) and re-check the state under the mutex.
//
// When the last channel or stream handle goes, the socket is closed on its
// strand: the reader's read fails, the writer is woken, both end and drop
// the core.
//
// Flow control: the library is told not to acknowledge received bytes on its
// own. A unary answer is acknowledged as it arrives; a Content/Read stream
// only while the consumer has no whole message waiting, so at most a stream
// window (two of containerd's chunks) waits ahead of a slow consumer, and a
// consumer that keeps up always has the next chunk in flight.
#include "gateway/containerd_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/fd.h"
#include "rt/alarm.h"
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/notify.h"

namespace corvane::gateway {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::string_view kAuthority = "containerd";
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// containerd 1.6 cuts Content/Read into messages of 1 MiB of data (measured:
// 1048576 data bytes, a few more on the wire with the offset and framing).
// The stream window holds two of them, so the next chunk is under way while
// the consumer handles one, and no more than that waits unread.
constexpr std::int32_t kStreamWindow = 2 * (1024 * 1024 + 64);
constexpr std::int32_t kConnectionWindow = 2 * kStreamWindow;
// One answer message; a length beyond it is refused before it is gathered.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
// Names and values of one answer's header blocks (head and trailers).
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kFrameHead = 5;

constexpr int kCodeUnknown = 2;
constexpr int kCodeResourceExhausted = 8;
constexpr int kCodeInternal = 13;
constexpr int kCodeUnavailable = 14;

std::string_view code_name(int code) {
    static constexpr std::string_view names[] = {
        "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    return code >= 0 && static_cast<std::size_t>(code) < std::size(names) ? names[code] : "Unknown";
}

std::optional<int> parse_status(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

ContainerdCallError unavailable(std::string message) {
    return ContainerdCallError{.unavailable = true, .code = 0, .message = std::move(message)};
}

ContainerdCallError status(int code, std::string message) {
    return ContainerdCallError{.unavailable = false, .code = code, .message = std::move(message)};
}

// One call's stream: what arrived, and how much of it the session has been
// told is consumed.
struct Call {
    std::int32_t id = 0;
    bool streaming = false;
    std::string request;  // the framed request message
    std::size_t request_sent = 0;

    bool head = false;
    int http_status = 0;
    std::size_t header_bytes = 0;
    std::optional<std::string> grpc_status;
    std::string grpc_message;
    bool ended = false;   // END_STREAM came
    bool closed = false;  // the session closed the stream
    std::uint32_t close_code = 0;
    // Set when the call failed on its own (framing, a reset, the connection).
    std::optional<ContainerdCallError> failure;
    // Bytes of a message not complete yet, and the whole frames (prefix and
    // message) not taken.
    std::string partial;
    std::deque<std::string> messages;
    std::size_t message_count = 0;
    // Stream bytes received, acknowledged, and handed to the consumer.
    std::uint64_t received = 0;
    std::uint64_t consumed = 0;
    std::uint64_t taken = 0;
    bool abandoned = false;

    bool finished() const { return closed || failure.has_value(); }
};

struct Core : std::enable_shared_from_this<Core> {
    explicit Core(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), socket(strand) {}
    ~Core() {
        // Whatever the library reports while it frees its streams finds no
        // call.
        calls.clear();
        if (session) nghttp2_session_del(session);
    }

    asio::strand<asio::any_io_executor> strand;
    Socket socket;
    std::chrono::milliseconds budget{0};

    std::mutex mu;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Call>> calls;
    bool ready = false;  // the server's SETTINGS came
    bool goaway = false;
    // The library's words for the last protocol fault it met.
    std::string protocol_error;
    bool dead = false;
    std::string dead_reason;

    std::atomic<std::uint64_t> events{0};
    std::atomic<bool> flush_wanted{false};
    std::atomic<bool> stopping{false};
    rt::Notify changed;
    rt::Notify wake_writer;

    // Tells waiters that something changed; any thread, any lock state.
    void changed_now() {
        events.fetch_add(1);
        changed.notify_waiters();
    }
    void kick_writer() {
        flush_wanted.store(true);
        wake_writer.notify_waiters();
    }

    // Under mu: acknowledges what the rules allow (see the top of the file).
    void settle() {
        for (auto it = calls.begin(); it != calls.end();) {
            Call& c = *it->second;
            std::uint64_t target = c.received;
            if (c.streaming && !c.abandoned && !c.finished() && !c.messages.empty())
                target = std::max(c.taken, c.consumed);
            if (target > c.consumed && !dead) {
                const auto n = static_cast<std::size_t>(target - c.consumed);
                if (c.closed)
                    nghttp2_session_consume_connection(session, n);
                else
                    nghttp2_session_consume(session, c.id, n);
                c.consumed = target;
                flush_wanted.store(true);
            }
            if (c.closed)
                it = calls.erase(it);
            else
                ++it;
        }
    }

    // Under mu.
    void fail_connection(std::string reason) {
        if (dead) return;
        dead = true;
        dead_reason = std::move(reason);
        for (auto& [id, c] : calls) {
            if (!c->closed && !c->failure)
                c->failure = status(kCodeUnavailable, fmt::format("containerd connection ended: {}", dead_reason));
            c->closed = true;
        }
        calls.clear();
    }

    // Under mu: resets a call's stream that is still open.
    void reset_call(Call& c, std::uint32_t code) {
        if (dead || c.closed || c.id <= 0) return;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, c.id, code);
        flush_wanted.store(true);
    }

    void abandon(Call& c) {
        {
            std::lock_guard lock(mu);
            c.abandoned = true;
            reset_call(c, NGHTTP2_CANCEL);
            settle();
        }
        kick_writer();
    }

    void shutdown() {
        stopping.store(true);
        {
            std::lock_guard lock(mu);
            fail_connection("channel closed");
        }
        auto self = shared_from_this();
        asio::post(strand, [self] {
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
        wake_writer.notify_waiters();
        changed_now();
    }

    // --- session callbacks (called under mu) -------------------------------

    static Core& of(void* user_data) { return *static_cast<Core*>(user_data); }

    Call* find(std::int32_t id) {
        auto it = calls.find(id);
        return it == calls.end() ? nullptr : it->second.get();
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        Core& core = of(user_data);
        Call* c = core.find(frame->hd.stream_id);
        if (!c || c->failure) return 0;
        c->header_bytes += namelen + valuelen;
        if (c->header_bytes > kMaxHeaderBytes) {
            c->failure = status(kCodeInternal, fmt::format("containerd's answer headers exceed {} bytes",
                                                           kMaxHeaderBytes));
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            c->http_status = parse_status(v).value_or(0);
        } else if (n == "grpc-status") {
            c->grpc_status = std::string(v);
        } else if (n == "grpc-message") {
            c->grpc_message = text::percent_decode(v);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Core& core = of(user_data);
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) core.ready = true;
                return 0;
            case NGHTTP2_GOAWAY: core.goaway = true; return 0;
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA: break;
            default: return 0;
        }
        Call* c = core.find(frame->hd.stream_id);
        if (!c) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) c->head = true;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            c->ended = true;
            if (!c->partial.empty() && !c->failure)
                c->failure = status(kCodeInternal, "containerd's answer ended inside a message");
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        Core& core = of(user_data);
        Call* c = core.find(stream);
        if (!c) return 0;
        c->received += len;
        if (c->failure || c->abandoned) return 0;
        c->partial.append(reinterpret_cast<const char*>(data), len);
        while (c->partial.size() >= kFrameHead) {
            const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(c->partial[at]); };
            if (byte(0) != 0) {
                c->failure = status(kCodeInternal, "containerd sent a compressed message, which was not asked for");
                break;
            }
            const std::size_t length = (std::size_t{byte(1)} << 24) | (std::size_t{byte(2)} << 16) |
                                       (std::size_t{byte(3)} << 8) | byte(4);
            if (length > kMaxMessage) {
                c->failure = status(kCodeResourceExhausted,
                                    fmt::format("containerd's answer message of {} bytes exceeds {} bytes", length,
                                                kMaxMessage));
                break;
            }
            if (c->partial.size() < kFrameHead + length) {
                // Room for the whole frame at once (its length is bounded).
                c->partial.reserve(kFrameHead + length);
                break;
            }
            if (!c->streaming && c->message_count > 0) {
                c->failure = status(kCodeInternal, "containerd sent more than one message to a unary call");
                break;
            }
            // Whole frames are queued with their prefix; the common case of a
            // frame that ends where the bytes end hands over the buffer.
            if (c->partial.size() == kFrameHead + length) {
                c->messages.push_back(std::move(c->partial));
                c->partial.clear();
            } else {
                c->messages.emplace_back(c->partial, 0, kFrameHead + length);
                c->partial.erase(0, kFrameHead + length);
            }
            ++c->message_count;
        }
        if (c->failure) {
            c->partial.clear();
            c->messages.clear();
            core.reset_call(*c, NGHTTP2_CANCEL);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream, std::uint32_t error, void* user_data) {
        Core& core = of(user_data);
        Call* c = core.find(stream);
        if (!c) return 0;
        c->closed = true;
        c->close_code = error;
        if (!c->failure && !c->ended) {
            if (error == NGHTTP2_REFUSED_STREAM)
                c->failure = status(kCodeUnavailable, "containerd refused the stream");
            else
                c->failure = status(kCodeUnavailable,
                                    fmt::format("containerd reset the stream ({})", nghttp2_http2_strerror(error)));
        }
        return 0;
    }

    static int on_error(nghttp2_session*, int, const char* message, std::size_t length, void* user_data) {
        of(user_data).protocol_error.assign(message, std::min<std::size_t>(length, 512));
        return 0;
    }

    // Under mu: a session that wants neither to read nor to write is over
    // (a GOAWAY, a protocol fault), though the socket may still be open.
    void check_session_end() {
        if (dead || nghttp2_session_want_read(session) || nghttp2_session_want_write(session)) return;
        if (!protocol_error.empty())
            fail_connection(fmt::format("HTTP/2 error: {}", protocol_error));
        else
            fail_connection(goaway ? "containerd sent GOAWAY" : "HTTP/2 session ended");
    }

    static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) {
        Call& c = *static_cast<Call*>(source->ptr);
        const std::size_t n = std::min(length, c.request.size() - c.request_sent);
        std::memcpy(buf, c.request.data() + c.request_sent, n);
        c.request_sent += n;
        if (c.request_sent == c.request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    bool start_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Core::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Core::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Core::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Core::on_stream_close);
        nghttp2_session_callbacks_set_error_callback2(callbacks, &Core::on_error);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        nghttp2_option_set_no_auto_window_update(option, 1);
        const int made = nghttp2_session_client_new2(&session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
        };
        if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
        return nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
    }
};

// On the strand: feeds what the socket brings to the session.
asio::awaitable<void> read_loop(std::shared_ptr<Core> core) {
    std::vector<char> buffer(kReadSize);
    for (;;) {
        auto reading = core->socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        bool over = false;
        {
            std::lock_guard lock(core->mu);
            if (ec) {
                core->fail_connection(ec == asio::error::eof ? std::string("containerd closed the connection")
                                                             : IoError::from_errno(ec.value()).text());
            } else if (!core->dead) {
                const ssize_t used =
                    nghttp2_session_mem_recv(core->session, reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
                if (used < 0) {
                    core->fail_connection(fmt::format(
                        "HTTP/2 error: {}", core->protocol_error.empty() ? nghttp2_strerror(static_cast<int>(used))
                                                                         : core->protocol_error));
                } else {
                    core->settle();
                    core->check_session_end();
                }
            }
            over = core->dead;
        }
        core->changed_now();
        core->kick_writer();
        if (over) {
            boost::system::error_code ignored;
            core->socket.close(ignored);
            co_return;
        }
    }
}

// On the strand: sends what the session has queued, then waits for more.
asio::awaitable<void> write_loop(std::shared_ptr<Core> core) {
    std::string out;
    for (;;) {
        out.clear();
        bool over = false;
        {
            std::lock_guard lock(core->mu);
            core->flush_wanted.store(false);
            while (!core->dead && out.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                const ssize_t n = nghttp2_session_mem_send(core->session, &data);
                if (n < 0) {
                    core->fail_connection(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(n))));
                    break;
                }
                if (n == 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (!core->dead) core->settle();
            if (out.empty()) core->check_session_end();
            over = core->dead && out.empty();
        }
        if (over) {
            boost::system::error_code ignored;
            core->socket.close(ignored);
            break;
        }
        if (!out.empty()) {
            auto writing = asio::async_write(core->socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await std::move(writing);
            if (ec) {
                std::lock_guard lock(core->mu);
                core->fail_connection(IoError::from_errno(ec.value()).text());
                break;
            }
            continue;
        }
        if (core->stopping.load()) break;
        Core* raw = core.get();
        auto waiting = core->wake_writer.wait_until([raw] { return raw->flush_wanted.load() || raw->stopping.load(); });
        co_await std::move(waiting);
    }
    core->changed_now();
}

// Waits until `done` (run under the core's lock) holds; false when the
// deadline passed first.
asio::awaitable<bool> await_state(std::shared_ptr<Core> core, std::optional<rt::Clock::time_point> deadline,
                                  std::function<bool()> done) {
    auto expired = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<rt::Alarm> alarm;
    if (deadline) {
        const auto executor = co_await asio::this_coro::executor;
        alarm = rt::alarm_at(rt::system_clock(), *deadline, executor, [core, expired] {
            expired->store(true);
            core->changed_now();
        });
    }
    struct AlarmOff {
        std::shared_ptr<rt::Alarm> alarm;
        ~AlarmOff() {
            if (alarm) alarm->cancel();
        }
    } alarm_off{alarm};
    Core* raw = core.get();
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(core->mu);
            seen = core->events.load();
            if (done()) co_return true;
        }
        if (expired->load()) co_return false;
        auto waiting = core->changed.wait_until([raw, seen] { return raw->events.load() != seen; });
        co_await std::move(waiting);
    }
}

// Under the core's lock: the status a finished call ended with, nothing
// for OK.
std::optional<ContainerdCallError> final_status(const Call& c) {
    if (c.failure) return c.failure;
    if (!c.grpc_status) {
        if (c.http_status != 200)
            return status(kCodeUnknown, fmt::format("containerd answered HTTP status {} without a grpc-status",
                                                    c.http_status));
        return status(kCodeUnknown, "containerd's answer carried no grpc-status");
    }
    const auto code = parse_status(*c.grpc_status);
    if (!code) return status(kCodeUnknown, fmt::format("containerd's grpc-status {:?} is no status code", *c.grpc_status));
    if (*code != 0) return status(*code, c.grpc_message);
    return std::nullopt;
}

// Resets the call's stream unless released: a call given up half way (its
// coroutine cancelled, its answer late) leaves nothing open.
struct CallGuard {
    std::shared_ptr<Core> core;
    std::shared_ptr<Call> call;
    ~CallGuard() {
        if (core) core->abandon(*call);
    }
};

nghttp2_nv header(std::string_view name, std::string_view value) {
    return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// Sends the call once the channel is ready and waits for its answer's head
// (a stream) or its end (unary), both within the channel's budget.
asio::awaitable<std::expected<std::shared_ptr<Call>, ContainerdCallError>> start_call(std::shared_ptr<Core> core,
                                                                                        std::string_view path,
                                                                                        std::string message,
                                                                                        bool streaming) {
    const auto budget_ms = core->budget.count();
    const auto deadline = rt::deadline_after(rt::system_clock().now(), core->budget);
    std::function<bool()> ready = [raw = core.get()] { return raw->ready || raw->dead || raw->goaway; };
    auto readying = await_state(core, deadline, std::move(ready));
    if (!co_await std::move(readying))
        co_return std::unexpected(unavailable(fmt::format("no HTTP/2 settings from containerd after {} ms", budget_ms)));

    auto call = std::make_shared<Call>();
    call->streaming = streaming;
    call->request.reserve(kFrameHead + message.size());
    call->request.push_back('\0');
    for (int shift = 24; shift >= 0; shift -= 8)
        call->request.push_back(static_cast<char>((message.size() >> shift) & 0xff));
    call->request.append(message);
    {
        std::lock_guard lock(core->mu);
        if (core->dead) co_return std::unexpected(unavailable(core->dead_reason));
        if (core->goaway) co_return std::unexpected(unavailable("containerd is going away (GOAWAY)"));
        const std::string_view ns = engines::containerd_namespace_metadata_value();
        const nghttp2_nv headers[] = {
            header(":method", "POST"),
            header(":scheme", "http"),
            header(":path", path),
            header(":authority", kAuthority),
            header("content-type", "application/grpc"),
            header("te", "trailers"),
            header(engines::kContainerdNamespaceKey, ns),
        };
        nghttp2_data_provider provider{};
        provider.source.ptr = call.get();
        provider.read_callback = &Core::read_request;
        const std::int32_t id =
            nghttp2_submit_request(core->session, nullptr, headers, std::size(headers), &provider, nullptr);
        if (id < 0)
            co_return std::unexpected(unavailable(fmt::format("HTTP/2 request not sent: {}", nghttp2_strerror(id))));
        call->id = id;
        core->calls[id] = call;
    }
    core->kick_writer();
    CallGuard guard{core, call};
    std::function<bool()> answered;
    if (streaming)
        answered = [raw = call.get()] { return raw->head || raw->ended || raw->finished(); };
    else
        answered = [raw = call.get()] { return raw->finished(); };
    auto answering = await_state(core, deadline, std::move(answered));
    if (!co_await std::move(answering))
        co_return std::unexpected(unavailable(fmt::format("no answer after {} ms", budget_ms)));
    guard.core.reset();
    co_return call;
}

// The one message of a unary call's answer, or its status.
std::expected<std::string, ContainerdCallError> unary_answer(Core& core, Call& call) {
    std::lock_guard lock(core.mu);
    if (auto failed = final_status(call)) return std::unexpected(std::move(*failed));
    if (call.messages.empty()) return std::unexpected(status(kCodeInternal, "containerd's answer held no message"));
    return call.messages.front().substr(kFrameHead);
}

asio::awaitable<std::expected<std::string, ContainerdCallError>> unary(std::shared_ptr<Core> core,
                                                                       std::string_view path, std::string message) {
    auto starting = start_call(core, path, std::move(message), false);
    auto call = co_await std::move(starting);
    if (!call) co_return std::unexpected(std::move(call.error()));
    co_return unary_answer(*core, **call);
}

// A Unix stream connection made without waiting: on Linux such a connect
// completes or fails at once (a full backlog fails with EAGAIN).
std::expected<int, std::string> connect_unix(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return std::unexpected(IoError::from_errno(ENAMETOOLONG).text());
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(IoError::last_os_error().text());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        auto error = IoError::last_os_error().text();
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    return fd;
}

}  // namespace

std::string ContainerdCallError::text() const {
    if (unavailable) return "containerd service unavailable: " + message;
    return fmt::format("status: {}, message: {:?}", code_name(code), message);
}

struct ContainerdChannel::Impl {
    explicit Impl(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~Impl() { core->shutdown(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    std::shared_ptr<Core> core;
};

struct ContentStream::Impl {
    Impl(std::shared_ptr<ContainerdChannel::Impl> ch, std::shared_ptr<Call> c)
        : channel(std::move(ch)), core(channel->core), call(std::move(c)) {}
    ~Impl() { core->abandon(*call); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // The channel (and with the last handle the socket) goes after the
    // destructor has reset the stream.
    std::shared_ptr<ContainerdChannel::Impl> channel;
    std::shared_ptr<Core> core;
    std::shared_ptr<Call> call;
    bool over = false;
    std::optional<ContainerdCallError> error;
};

ContentStream::ContentStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&&) noexcept = default;
ContentStream::~ContentStream() = default;

asio::awaitable<std::expected<std::optional<std::string>, ContainerdCallError>> ContentStream::next() {
    if (!impl_) co_return std::unexpected(unavailable("content stream moved away"));
    auto impl = impl_;
    if (impl->error) co_return std::unexpected(*impl->error);
    if (impl->over) co_return std::nullopt;
    std::function<bool()> arrived = [raw = impl->call.get()] {
        return !raw->messages.empty() || raw->ended || raw->finished();
    };
    auto waiting = await_state(impl->core, std::nullopt, std::move(arrived));
    co_await std::move(waiting);
    std::string message;
    {
        std::lock_guard lock(impl->core->mu);
        Call& c = *impl->call;
        if (c.messages.empty()) {
            if (auto failed = final_status(c)) {
                impl->error = std::move(failed);
                co_return std::unexpected(*impl->error);
            }
            impl->over = true;
            co_return std::nullopt;
        }
        message = std::move(c.messages.front());
        c.messages.pop_front();
        c.taken += message.size();
        impl->core->settle();
    }
    impl->core->kick_writer();
    auto chunk = decode_read_content_response(std::string_view(message).substr(kFrameHead));
    if (!chunk) {
        impl->error = status(kCodeInternal, std::move(chunk.error()));
        impl->core->abandon(*impl->call);
        co_return std::unexpected(*impl->error);
    }
    // The data's bytes move to the front of the frame they came in, so a
    // chunk costs no allocation of its own.
    const auto offset = static_cast<std::size_t>(chunk->data.data() - message.data());
    const std::size_t size = chunk->data.size();
    if (offset > 0) std::memmove(message.data(), message.data() + offset, size);
    message.resize(size);
    co_return std::optional<std::string>(std::move(message));
}

ContainerdChannel::ContainerdChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContainerdChannel::ContainerdChannel(ContainerdChannel&&) noexcept = default;
ContainerdChannel& ContainerdChannel::operator=(ContainerdChannel&&) noexcept = default;
ContainerdChannel::~ContainerdChannel() = default;

asio::awaitable<std::expected<ImageTarget, ContainerdCallError>> ContainerdChannel::images_get(std::string name) {
    if (!impl_) co_return std::unexpected(unavailable("channel moved away"));
    auto calling = unary(impl_->core, kImagesGetMethod, encode_get_image_request(name));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto decoded = decode_get_image_response(*answer);
    if (!decoded) co_return std::unexpected(status(kCodeInternal, std::move(decoded.error())));
    co_return std::move(*decoded);
}

asio::awaitable<std::expected<void, ContainerdCallError>> ContainerdChannel::images_list() {
    if (!impl_) co_return std::unexpected(unavailable("channel moved away"));
    auto calling = unary(impl_->core, engines::kImagesListMethod, encode_list_images_request());
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto decoded = decode_list_images_response(*answer);
    if (!decoded) co_return std::unexpected(status(kCodeInternal, std::move(decoded.error())));
    co_return std::expected<void, ContainerdCallError>{};
}

asio::awaitable<std::expected<std::optional<std::int64_t>, ContainerdCallError>> ContainerdChannel::content_info(
    std::string digest) {
    if (!impl_) co_return std::unexpected(unavailable("channel moved away"));
    auto calling = unary(impl_->core, kContentInfoMethod, encode_info_request(digest));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto decoded = decode_info_response(*answer);
    if (!decoded) co_return std::unexpected(status(kCodeInternal, std::move(decoded.error())));
    co_return *decoded;
}

asio::awaitable<std::expected<ContentStream, ContainerdCallError>> ContainerdChannel::content_read(std::string digest) {
    if (!impl_) co_return std::unexpected(unavailable("channel moved away"));
    auto starting = start_call(impl_->core, kContentReadMethod, encode_read_content_request(digest, 0, 0), true);
    auto call = co_await std::move(starting);
    if (!call) co_return std::unexpected(std::move(call.error()));
    auto impl = std::make_shared<ContentStream::Impl>(impl_, std::move(*call));
    {
        // A trailers-only answer is the call's failure, not an empty stream.
        std::lock_guard lock(impl->core->mu);
        const Call& c = *impl->call;
        if (c.messages.empty() && (c.ended || c.finished())) {
            if (auto failed = final_status(c)) co_return std::unexpected(std::move(*failed));
        }
    }
    co_return ContentStream(std::move(impl));
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd() {
    auto connecting = connect_containerd(ContainerdConnectOptions{});
    co_return co_await std::move(connecting);
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd(ContainerdConnectOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> failures;
    for (const auto& candidate : options.candidates) {
        // The look-up and the connect touch the file system: off the async
        // threads. The descriptor travels owned, so a caller that goes away
        // meanwhile leaks nothing.
        auto probe = [candidate]() -> std::optional<std::expected<fs::UniqueFd, std::string>> {
            struct stat st {};
            if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
            auto connected = connect_unix(candidate);
            if (!connected) return std::unexpected(std::move(connected.error()));
            return fs::UniqueFd(*connected);
        };
        auto probing = rt::spawn_blocking(std::move(probe));
        auto probed = co_await std::move(probing);
        if (!probed) {
            failures.push_back(fmt::format("{}: {}", candidate.string(), probed.error().message));
            continue;
        }
        if (!*probed) continue;
        auto& connected = **probed;
        if (!connected) {
            failures.push_back(fmt::format("{}: {}", candidate.string(), connected.error()));
            continue;
        }
        const int fd = connected->release();
        auto core = std::make_shared<Core>(executor);
        core->budget = options.budget;
        boost::system::error_code ec;
        core->socket.assign(asio::local::stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            failures.push_back(fmt::format("{}: {}", candidate.string(), IoError::from_errno(ec.value()).text()));
            continue;
        }
        if (!core->start_session()) {
            failures.push_back(fmt::format("{}: HTTP/2 session not set up", candidate.string()));
            continue;
        }
        auto reading = read_loop(core);
        asio::co_spawn(core->strand, std::move(reading), asio::detached);
        auto writing = write_loop(core);
        asio::co_spawn(core->strand, std::move(writing), asio::detached);
        co_return ContainerdChannel(std::make_shared<ContainerdChannel::Impl>(std::move(core)));
    }
    if (failures.empty()) co_return std::unexpected(std::string(engines::kContainerdSocketNotFound));
    co_return std::unexpected(fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; ")));
}

}  // namespace corvane::gateway
