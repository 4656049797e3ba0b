/*
 * Gathers facts about the node on the blocking pool and sends them as a numbered message at a
 * fixed pace. Gathering, JSON form and pacing are separate functions that meet in the task's loop.
 * The sequence number lives in that loop, so it restarts with a new task.
 */
#include "modules/monitor/heartbeat.h"

#include <utility>

#include "framework/module.h"
#include "gpu/gpu_backend.h"
#include "modules/cache/storage_status.h"
#include "modules/engines/container_digest.h"
#include "rt/blocking.h"
#include "rt/interval.h"

namespace corvane::monitor {

namespace asio = boost::asio;
namespace bj = boost::json;

bj::object heartbeat_payload(std::string_view node_id, std::uint64_t seq, const HeartbeatFacts& facts) {
    bj::object digests;
    digests["containers"] = facts.containers_digest;
    digests["cache"] = facts.cache_digest;
    bj::object o;
    o["nodeId"] = node_id;
    o["seq"] = seq;
    o["digests"] = std::move(digests);
    o["gpuError"] = facts.gpu_error ? bj::value(*facts.gpu_error) : bj::value(nullptr);
    return o;
}

HeartbeatFacts heartbeat_facts_blocking(const ModuleContext& context) {
    HeartbeatFacts facts;
    const auto gpu = context.gpu ? context.gpu : gpu::make_gpu_backend_without_gpus();
    // Just the failure text is kept: a count of 0 succeeds and leaves the error empty.
    if (auto count = gpu->gpu_count(); !count) facts.gpu_error = std::move(count.error());
    facts.containers_digest = engines::container_digest_snapshot().digest;
    facts.cache_digest = cache::storage_status_digest();
    return facts;
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<const ModuleContext> context) {
    std::uint64_t seq = 0;
    rt::Interval every(kHeartbeatPeriod, rt::MissedTicks::Burst, *context->clock);
    for (;;) {
        co_await every.tick();
        // The job shares ownership of the context, which therefore outlives the driver call even
        // if the task is aborted meanwhile.
        auto job = [context] { return heartbeat_facts_blocking(*context); };
        auto gathering = rt::spawn_blocking(std::move(job));
        auto facts = co_await std::move(gathering);
        // Advanced before the result is checked, so a failed gathering uses up its number: if 4
        // fails, the receiver sees 3 and then 5.
        const std::uint64_t this_seq = seq++;
        // A panicking driver call costs this heartbeat, not the task.
        if (!facts) continue;
        WsMessage message{std::string(kHeartbeatType), std::nullopt,
                          bj::value(heartbeat_payload(context->worker_id, this_seq, *facts)),
                          context->clock->unix_millis()};
        try_queue_event(context->outbound, std::move(message));
    }
}

}  // namespace corvane::monitor
