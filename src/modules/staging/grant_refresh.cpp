#include "modules/staging/grant_refresh.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "module.h"
#include "outbound.h"
#include "rt/select.h"

namespace corvane::staging {

namespace bj = boost::json;

namespace {

std::atomic<std::uint64_t>& request_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// The waiting entry goes when the wait ends in any way other than a delivery
// (time-out, closed channel, or the task aborted), so no slot outlives its
// waiter and a late answer finds nothing.
struct EntryRemoval {
    std::string request_id;
    ~EntryRemoval() {
        if (auto waiting = grant_refresh_registry().lock()) (*waiting)->erase(request_id);
    }
};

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
    auto locking = target->refresh_lock.lock();
    rt::AsyncMutex::Guard held = co_await std::move(locking);
    if (std::string current = read_grant(*target); current != rejected) co_return current;

    rt::Clock& clock = *context->clock;
    const std::uint64_t sequence = request_counter().fetch_add(1) + 1;
    const std::string request_id = fmt::format("{}-grant-{}-{}", context->worker_id, clock.unix_millis(), sequence);
    auto [slot, reply] = rt::make_oneshot<GrantRefreshReply>();
    {
        auto waiting = grant_refresh_registry().lock();
        if (!waiting) co_return std::unexpected(std::string(kGrantRegistryUnavailable));
        (*waiting)->insert_or_assign(request_id, std::move(slot));
    }
    const EntryRemoval removal{request_id};
    // A full queue drops the request with its warning; the wait then ends by
    // time-out like any unanswered request.
    (void)try_queue_event(context->outbound, WsMessage::event(std::string(kGrantRefreshRequestType),
                                                              grant_refresh_request_json(request_id, *target)));
    const auto deadline = rt::deadline_after(clock.now(), kGrantRefreshTimeout);
    auto recv_op = reply.recv();
    auto sleep_op = clock.sleep_until(deadline);
    auto raced_op = rt::race_biased(std::move(recv_op), std::move(sleep_op));
    auto raced = co_await std::move(raced_op);
    if (raced.index() != 0) co_return std::unexpected(std::string(kGrantRefreshTimedOut));
    auto& delivered = std::get<0>(raced);
    if (!delivered) co_return std::unexpected(std::string(kGrantRefreshClosed));
    if (!*delivered) co_return std::unexpected(std::move(delivered->error()));
    if (auto current = target->current.write()) **current = **delivered;
    co_return std::move(**delivered);
}

}  // namespace corvane::staging
