/*
 * Renews a peer grant by a request and a reply that meet in one process-wide registry.
 * refresh_grant takes the target's lock, checks whether the grant has already changed, then sends
 * a request under a new id and suspends; take_grant_refresh_response hands the controller's answer
 * to the waiter with that id. A successful answer is also stored in the target for the transfers
 * that share it.
 */
#include "modules/staging/grant_refresh.h"

#include <utility>

#include <fmt/format.h>

#include "framework/module.h"
#include "framework/outbound.h"
#include "framework/reply_waiters.h"
#include "log.h"

namespace corvane::staging {

namespace bj = boost::json;

namespace {

std::string_view wait_failure_text(ReplyWaitError error) {
    switch (error) {
        case ReplyWaitError::Unavailable: return kGrantRegistryUnavailable;
        case ReplyWaitError::Closed: return kGrantRefreshClosed;
        case ReplyWaitError::TimedOut: break;
    }
    return kGrantRefreshTimedOut;
}

}  // namespace

GrantRefreshRegistry& grant_refresh_registry() {
    static GrantRefreshRegistry registry;
    return registry;
}

std::string read_grant(GrantRefreshTarget& target) {
    auto current = target.current.read();
    if (!current) return {};
    return **current;
}

bj::object grant_refresh_request_json(std::string_view request_id, const GrantRefreshTarget& target) {
    bj::object o;
    o["requestId"] = request_id;
    o["sourceNodeId"] = target.source_node_id;
    o["kind"] = target.kind;
    if (target.hf_repo) o["hfRepo"] = *target.hf_repo;
    if (target.revision) o["revision"] = *target.revision;
    return o;
}

boost::asio::awaitable<std::expected<std::string, std::string>> refresh_grant(
    std::shared_ptr<GrantRefreshTarget> target, std::string rejected, std::shared_ptr<const ModuleContext> context) {
    // Held until the coroutine ends, the wait for the controller included. If two tasks are
    // refused with grant A, the first renews it to B; the second then finds B in place of its
    // rejected A and returns it without a request.
    auto locking = target->refresh_lock.lock();
    rt::AsyncMutex::Guard held = co_await std::move(locking);
    if (std::string current = read_grant(*target); current != rejected) co_return current;

    rt::Clock& clock = *context->clock;
    const std::string request_id = fmt::format("{}-grant-{}-{}", context->worker_id, clock.unix_millis(),
                                               next_reply_sequence<GrantRefreshReply>());
    auto answered = co_await send_and_await_reply(
        grant_refresh_registry(), request_id,
        WsMessage::event(std::string(kGrantRefreshRequestType), grant_refresh_request_json(request_id, *target)),
        context->outbound, clock, kGrantRefreshTimeout);
    // Failure has two layers: here no reply came, while the next check passes on the controller's
    // own error text.
    if (!answered) co_return std::unexpected(std::string(wait_failure_text(answered.error())));
    auto& delivered = *answered;
    if (!delivered) co_return std::unexpected(std::move(delivered.error()));
    // The copy must come before the move below, which gives the reply's text away.
    if (auto current = target->current.write()) **current = *delivered;
    co_return std::move(*delivered);
}

void take_grant_refresh_response(const bj::value& payload) {
    auto response = decode_transfer_grant_refresh_response(payload);
    bool delivered = false;
    // With both or neither set, the two sides compare equal and nothing is delivered, so a waiting
    // request runs on to its timeout.
    if (response && response->grant.has_value() != response->error.has_value()) {
        GrantRefreshReply reply =
            response->grant ? GrantRefreshReply(*response->grant) : std::unexpected(*response->error);
        delivered = deliver_reply(grant_refresh_registry(), response->request_id, std::move(reply));
    }
    if (!delivered) CRVN_WARN(kConnectionTarget, kGrantRefreshIgnored);
}

}  // namespace corvane::staging
