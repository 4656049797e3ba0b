/*
 * Carries messages from many senders through one bounded queue to a single writer coroutine, which
 * turns each into a text frame and sends pings between them. Both ends share the channel and a
 * tally of command responses, while sender copies also share a life object whose end closes the
 * channel. A push counts a response as queued; the receiver counts it as taken and settles its
 * receipt, which wakes the tasks waiting on either.
 */
#include "framework/outbound.h"

#include <atomic>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "framework/module.h"
#include "log.h"
#include "rt/interval.h"
#include "rt/notify.h"
#include "rt/select.h"

namespace corvane {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = kConnectionTarget;
constexpr std::string_view kUnserialisableWarning = "outbound message cannot be serialised — dropping it";
constexpr std::string_view kUnserialisableResponseWarning =
    "command response cannot be serialised — answering with its failure";
}  // namespace

namespace detail {

// Shared by every copy of a sender; the last copy to go closes the queue so the
// writer can drain it and stop.
struct SenderLife {
    explicit SenderLife(std::shared_ptr<OutboundChannel> c) : channel(std::move(c)) {}
    ~SenderLife() { channel->close(); }
    // A second instance would close the queue from its own destructor while senders still use it,
    // so sender copies share one instance by pointer instead.
    SenderLife(const SenderLife&) = delete;
    SenderLife& operator=(const SenderLife&) = delete;
    std::shared_ptr<OutboundChannel> channel;
};

// Command responses queued and taken, so a task can tell when a reply has
// reached the writer.
struct ResponseTally {
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> taken{0};
    rt::Notify changed;

    // The counter goes up before the notification, so a woken waiter that checks again already
    // sees the new value.
    void count(std::atomic<std::uint64_t>& counter) {
        counter.fetch_add(1, std::memory_order_acq_rel);
        changed.notify_waiters();
    }
};

struct ReceiptState {
    std::atomic<bool> taken{false};
    rt::Notify changed;

    void settle() {
        taken.store(true, std::memory_order_release);
        changed.notify_waiters();
    }
};

}  // namespace detail

namespace {

OutboundSender::PushResult as_push_result(detail::OutboundChannel::PushResult pushed) {
    if (pushed) return {};
    return std::unexpected(rt::Rejected<WsMessage>{pushed.error().reason, std::move(pushed.error().item.message)});
}

}  // namespace

ReplyReceipt ReplyReceipt::make() {
    ReplyReceipt receipt;
    receipt.state_ = std::make_shared<detail::ReceiptState>();
    return receipt;
}

bool ReplyReceipt::taken() const { return !state_ || state_->taken.load(std::memory_order_acquire); }

asio::awaitable<void> ReplyReceipt::wait_taken() const {
    // A local copy keeps the state alive while this coroutine is suspended, even if the receipt it
    // was called on is gone by then.
    auto state = state_;
    if (!state) co_return;
    auto settled = [state] { return state->taken.load(std::memory_order_acquire); };
    auto waiting = state->changed.wait_until(settled);
    co_await std::move(waiting);
}

OutboundSender::PushResult OutboundSender::try_push(WsMessage message) const {
    if (!channel_) return std::unexpected(rt::Rejected<WsMessage>{rt::QueueError::Closed, std::move(message)});
    const bool response = message.type == kCommandResponseType;
    auto pushed = as_push_result(channel_->try_push(detail::Outgoing{std::move(message), nullptr}));
    // Counted only once the queue has accepted it. The writer may take the response before this
    // line runs, so taken can briefly run ahead of queued; command_responses_taken allows for that
    // by checking queued first.
    if (pushed && response) responses_->count(responses_->queued);
    return pushed;
}

bool OutboundSender::is_closed() const { return !channel_ || channel_->is_closed(); }

void OutboundSender::close() const {
    if (channel_) channel_->close();
}

asio::awaitable<OutboundSender::PushResult> OutboundSender::push(WsMessage message, rt::Clock::duration timeout,
                                                                 rt::Clock& clock, ReplyReceipt receipt) const {
    if (!channel_) co_return std::unexpected(rt::Rejected<WsMessage>{rt::QueueError::Closed, std::move(message)});
    auto channel = channel_;
    auto responses = responses_;
    const bool response = message.type == kCommandResponseType;
    auto pushing = channel->push(detail::Outgoing{std::move(message), std::move(receipt.state_)}, timeout, clock);
    auto pushed = as_push_result(co_await std::move(pushing));
    if (pushed && response) responses->count(responses->queued);
    co_return pushed;
}

std::uint64_t OutboundSender::command_responses_queued() const {
    return responses_ ? responses_->queued.load(std::memory_order_acquire) : 0;
}

asio::awaitable<void> OutboundSender::command_responses_taken(std::uint64_t queued_before) const {
    auto responses = responses_;
    if (!responses) {
        // Nothing is ever queued here: wait for the caller's bound.
        rt::Notify never;
        co_await never.notified();
        co_return;
    }
    // Zero means no target yet; a real one is at least 1, since it is set only when queued exceeds
    // queued_before. With queued_before 4, a check that sees queued at 5 fixes the target at 5,
    // and the wait ends when taken reaches 5. A sixth response queued later does not extend it.
    std::uint64_t target = 0;
    auto reached = [&responses, &target, queued_before] {
        const std::uint64_t queued = responses->queued.load(std::memory_order_acquire);
        if (queued <= queued_before) return false;
        if (target == 0) target = queued;
        return responses->taken.load(std::memory_order_acquire) >= target;
    };
    co_await responses->changed.wait_until(reached);
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
    if (this != &other) {
        // The old queue loses its reader here, so it is closed to make its senders see Closed.
        // Without the self-check above, assigning a receiver to itself would close the queue it
        // still reads.
        if (channel_) channel_->close();
        channel_ = std::move(other.channel_);
        // The tally belongs to the queue read, so it moves with the channel.
        responses_ = std::move(other.responses_);
    }
    return *this;
}

OutboundReceiver::~OutboundReceiver() {
    if (channel_) channel_->close();
}

asio::awaitable<std::optional<WsMessage>> OutboundReceiver::recv() {
    auto channel = channel_;
    auto responses = responses_;
    auto outgoing = co_await channel->pop();
    if (!outgoing) co_return std::nullopt;
    // Taken means out of the queue, not written: the tally and the receipt both settle before the
    // frame is sent, so a waiter may resume while the send is still pending or later fails.
    if (outgoing->message.type == kCommandResponseType) responses->count(responses->taken);
    if (outgoing->receipt) outgoing->receipt->settle();
    co_return std::move(outgoing->message);
}

std::size_t OutboundReceiver::size() const { return channel_->size(); }

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity) {
    auto channel = std::make_shared<detail::OutboundChannel>(capacity);
    auto responses = std::make_shared<detail::ResponseTally>();
    OutboundSender sender;
    sender.channel_ = channel;
    // The receiver gets no share of the life object, so it cannot keep the queue open once the
    // last sender copy is gone.
    sender.life_ = std::make_shared<detail::SenderLife>(channel);
    sender.responses_ = responses;
    return {std::move(sender), OutboundReceiver(channel, std::move(responses))};
}

QueueOutcome try_queue_event(const OutboundSender& sender, WsMessage message) {
    auto pushed = sender.try_push(std::move(message));
    if (pushed) return QueueOutcome::Queued;
    if (pushed.error().reason == rt::QueueError::Full) {
        CRVN_WARN(kTarget, kOutboundFullWarning, {"event", pushed.error().item.type});
        return QueueOutcome::Full;
    }
    return QueueOutcome::Closed;
}

namespace {

// Sends a ping when there is no text; an empty string still goes out as a text frame. Index 1
// means the sleep finished first, and otherwise the sink's own result is passed on.
asio::awaitable<std::expected<void, std::string>> send_bounded(FrameSink& sink, std::optional<std::string> text,
                                                               rt::Clock::duration limit, rt::Clock& clock) {
    auto send = text ? sink.send_text(std::move(*text)) : sink.send_ping();
    auto outcome = co_await rt::race(std::move(send), clock.sleep_for(limit));
    if (outcome.index() == 1) co_return std::unexpected(std::string("timed out"));
    co_return std::get<0>(std::move(outcome));
}

// The text frame for a message, or none when it cannot have one. A command
// response is still owed to the controller, which would otherwise wait for it
// forever: it goes out as a failed response saying why.
std::optional<std::string> frame_text(const WsMessage& message) {
    auto encoded = encode_ws_frame(message);
    if (encoded) return std::move(*encoded);
    if (message.type != kCommandResponseType) {
        CRVN_WARN(kTarget, kUnserialisableWarning, {"event", message.type}, {"error", encoded.error()});
        return std::nullopt;
    }
    CRVN_WARN(kTarget, kUnserialisableResponseWarning, {"error", encoded.error()});
    // Ids that are themselves not UTF-8 are left out; nothing else of the
    // original is kept.
    const auto sendable = [](const std::optional<std::string>& id) {
        return id && text::is_valid_utf8(*id) ? id : std::nullopt;
    };
    std::optional<std::string> request_id;
    if (const auto* payload = message.payload.if_object())
        if (const auto* id = payload->if_contains("requestId"); id != nullptr && id->is_string())
            request_id = sendable(std::string(id->get_string()));
    const ModuleResult failure =
        std::unexpected(ModuleError::failed(fmt::format("response could not be serialised: {}", encoded.error())));
    // Type and timestamp are carried over. For example, a response whose payload has requestId
    // "a1" and broken text in its data goes out with requestId "a1" and the error "response could
    // not be serialised: payload holds text that is not valid UTF-8".
    const WsMessage answer{message.type, sendable(message.request_id), command_response_json(request_id, failure),
                           message.timestamp};
    auto framed = encode_ws_frame(answer);
    if (!framed) return std::nullopt;
    return std::move(*framed);
}

}  // namespace

// The receiver is held by value, so however this coroutine ends, the receiver is destroyed and the
// queue closes to senders. The sink and clock are references and must outlive the task.
asio::awaitable<void> ws_writer_task(FrameSink& sink, OutboundReceiver receiver, rt::Clock::duration keepalive,
                                     rt::Clock& clock) {
    if (keepalive <= rt::Clock::duration::zero())
        throw std::invalid_argument("the writer's keepalive period must be positive");
    rt::Interval ticks(keepalive, rt::MissedTicks::Skip, clock);
    // An Interval's first tick is immediate; the first ping is due one period in.
    co_await ticks.tick();
    for (;;) {
        // The tick is listed first, so a steadily full queue cannot hold pings back. A tick leaves
        // text unset, which send_bounded turns into a ping.
        auto next = co_await rt::race_biased(ticks.tick(), receiver.recv());
        std::optional<std::string> text;
        if (next.index() == 1) {
            auto message = std::get<1>(std::move(next));
            if (!message) co_return;
            text = frame_text(*message);
            // Without this skip, a message that has no frame would fall through with text unset
            // and go out as a ping.
            if (!text) continue;
        }
        // The limit applies to each send on its own: with a keepalive of 10 s, one frame may take
        // up to 30 s, and no other message is taken meanwhile.
        auto sent = co_await send_bounded(sink, std::move(text), 3 * keepalive, clock);
        if (!sent) {
            CRVN_WARN(kTarget, kWriterFailedWarning);
            co_return;
        }
    }
}

}  // namespace corvane
