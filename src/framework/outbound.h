// The session's outbound queue and the writer task, the only code that writes
// to the controller WebSocket.
//
// Senders are cheap copies shared by every emitter; the one receiver belongs
// to the writer. The queue closes for senders when the receiver is dropped
// (the writer has ended) and for the receiver once every sender is gone and
// the queue has drained. Events are best-effort: a full queue drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "framework/ws_message.h"
#include "rt/clock.h"
#include "rt/queue.h"

namespace corvane {

inline constexpr std::size_t kOutboundCapacity = 2048;
inline constexpr std::string_view kOutboundFullWarning = "outbound WS channel full — dropping event";
inline constexpr std::string_view kWriterFailedWarning = "controller WebSocket write failed or timed out; reconnecting";

namespace detail {
struct ReceiptState;
// A message on its way to the writer, with the receipt of the command whose
// response it is (none for everything else).
struct Outgoing {
    WsMessage message;
    std::shared_ptr<ReceiptState> receipt;
};
using OutboundChannel = rt::BoundedQueue<Outgoing>;
struct SenderLife;
struct ResponseTally;
}  // namespace detail

// Tells one command when its own response has been taken by the writer. The
// command task makes one per command, hands it to the module through the
// command's context and queues the response with it, so other commands'
// responses taken meanwhile settle nothing.
class ReplyReceipt {
public:
    // Belongs to no response: there is nothing to wait for, so it counts as
    // taken from the start.
    ReplyReceipt() = default;
    static ReplyReceipt make();

    bool taken() const;
    // Returns once the response queued with this receipt has been taken; at
    // once for a receipt that belongs to no response. A response that is
    // never queued or never taken leaves it waiting: callers bound it.
    boost::asio::awaitable<void> wait_taken() const;

private:
    friend class OutboundSender;
    std::shared_ptr<detail::ReceiptState> state_;
};

class OutboundSender {
public:
    using PushResult = std::expected<void, rt::Rejected<WsMessage>>;

    // Not connected to any queue: every push reports Closed.
    OutboundSender() = default;

    PushResult try_push(WsMessage message) const;
    // Whether the queue no longer takes messages (its writer is gone); tasks
    // that outlive their session end on it.
    bool is_closed() const;
    // Takes no more messages from any sender; what is queued still reaches
    // the writer, which then ends as for a queue whose senders are gone.
    void close() const;
    // `receipt` is settled when the writer takes this message.
    boost::asio::awaitable<PushResult> push(WsMessage message, rt::Clock::duration timeout, rt::Clock& clock,
                                            ReplyReceipt receipt = {}) const;

    // How many command responses have been queued so far (0 when not connected).
    std::uint64_t command_responses_queued() const;
    // Returns once more than `queued_before` command responses have been
    // queued and the writer has taken every one queued by then: a reply sent
    // after the count was read has left the queue. Never returns on a sender
    // that is not connected; callers bound it.
    boost::asio::awaitable<void> command_responses_taken(std::uint64_t queued_before) const;

private:
    friend std::pair<OutboundSender, class OutboundReceiver> make_outbound_queue(std::size_t capacity);
    std::shared_ptr<detail::OutboundChannel> channel_;
    std::shared_ptr<detail::SenderLife> life_;
    std::shared_ptr<detail::ResponseTally> responses_;
};

class OutboundReceiver {
public:
    OutboundReceiver(OutboundReceiver&&) noexcept = default;
    OutboundReceiver& operator=(OutboundReceiver&&) noexcept;
    ~OutboundReceiver();

    // None once the queue is closed and drained.
    boost::asio::awaitable<std::optional<WsMessage>> recv();
    std::size_t size() const;

private:
    friend std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity);
    OutboundReceiver(std::shared_ptr<detail::OutboundChannel> channel, std::shared_ptr<detail::ResponseTally> responses)
        : channel_(std::move(channel)), responses_(std::move(responses)) {}
    std::shared_ptr<detail::OutboundChannel> channel_;
    std::shared_ptr<detail::ResponseTally> responses_;
};

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity = kOutboundCapacity);

enum class QueueOutcome { Queued, Full, Closed };

// The non-waiting push for every event that does not end a command. A full
// queue logs kOutboundFullWarning naming the event; a closed one drops quietly.
QueueOutcome try_queue_event(const OutboundSender& sender, WsMessage message);

// One thing the controller's side of the connection produced.
struct WsInbound {
    enum class Kind : std::uint8_t {
        Text,
        Binary,
        Ping,
        Pong,
        // The controller's close frame; `close_code` is empty when it carried none.
        Close,
        // The stream ended without a close frame.
        End,
        // Anything else that made reading fail (limits, protocol errors, resets).
        Error,
    };
    Kind kind = Kind::End;
    // The text of a Text frame, the reason of a Close, the description of an Error.
    std::string data;
    std::optional<std::uint16_t> close_code;
};

// Where the session's frames come from. Cancelling next() loses nothing: what
// the cancelled call would have returned comes from the next call. One caller
// at a time.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual boost::asio::awaitable<WsInbound> next() = 0;
};

// Where the writer's frames go. Each send must end with operation_aborted when
// its coroutine is cancelled, which is how the writer's time limit stops it.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
    // A ping with an empty payload.
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_ping() = 0;
};

// Runs until the queue closes (silently) or a send fails or outlasts three
// keepalive periods (kWriterFailedWarning). Pings come every period, the first
// one period after the start, and go before a message that is ready at the
// same moment. A zero period is a programming error.
boost::asio::awaitable<void> ws_writer_task(FrameSink& sink, OutboundReceiver receiver, rt::Clock::duration keepalive,
                                            rt::Clock& clock = rt::system_clock());

}  // namespace corvane
