/*
 * Builds and sends the live statistics. A round samples the driver on the blocking pool, marks the
 * GPUs that the container registry reports in use, lays the throttle readings over the samples,
 * copies the engine cache and queues one message. No figures are carried from one round to the
 * next, so a lost message costs just that round. Engine figures come from the shared cache; no
 * scrape is made here.
 */
#include "modules/monitor/gpu_stats.h"

#include <map>
#include <set>
#include <utility>

#include "framework/module.h"
#include "gpu/gpu_backend.h"
#include "modules/monitor/engine_samples.h"
#include "rt/blocking.h"
#include "rt/interval.h"

namespace corvane::monitor {

namespace asio = boost::asio;
namespace bj = boost::json;

void merge_throttle_states(std::vector<gpu::GpuSample>& samples, std::span<const gpu::GpuThrottleState> states) {
    std::map<std::uint32_t, const gpu::GpuThrottleState*> by_index;
    // The map points into `states`, which must stay unchanged during the merge. If an index occurs
    // twice, emplace keeps the first state.
    for (const auto& state : states) by_index.emplace(state.index, &state);
    for (auto& sample : samples) {
        const auto found = by_index.find(sample.index);
        if (found == by_index.end()) continue;
        const gpu::GpuThrottleState& state = *found->second;
        // Set even when the list is empty: an empty list means read and not throttled, an unset
        // one means no reading.
        sample.throttle_reasons = state.reasons;
        if (state.clock_sm_mhz) sample.clock_sm_mhz = state.clock_sm_mhz;
        if (state.sampled_at_ms > 0) sample.throttle_at = state.sampled_at_ms;
    }
}

bj::object gpu_stats_payload(std::string_view node_id, std::span<const gpu::GpuSample> gpus,
                             std::span<const engines::metrics::EngineSampleEntry> engine_samples) {
    bj::object o;
    o["nodeId"] = node_id;
    gpu::serialize_gpu_sample(o, gpus);
    serialize_engine_samples(o, engine_samples);
    return o;
}

asio::awaitable<void> gpu_stats_task(std::shared_ptr<const ModuleContext> context, GpuStatsSeams seams) {
    const auto gpu = context->gpu ? context->gpu : gpu::make_gpu_backend_without_gpus();
    rt::Interval every(kGpuStatsPeriod, rt::MissedTicks::Burst, *context->clock);
    for (;;) {
        co_await every.tick();
        // How a stream left over from an ended session stops.
        if (context->outbound.is_closed()) co_return;

        auto sample_job = [gpu] { return gpu->sample(); };
        auto sampling = rt::spawn_blocking(std::move(sample_job));
        auto sampled = co_await std::move(sampling);
        std::vector<gpu::GpuSample> samples;
        // On failure the list stays empty and the round goes on, so the controller still gets a
        // message with the engine samples.
        if (sampled && *sampled) samples = std::move(**sampled);

        const std::set<std::uint32_t> in_use =
            engines::container_registry_in_use_gpus(*seams.registry, context->clock->now());
        std::vector<std::uint32_t> indices;
        for (auto& s : samples) {
            s.ours = in_use.contains(s.index);
            indices.push_back(s.index);
        }
        // With no GPUs there is nothing to ask, so the second trip to the blocking pool is saved.
        if (!indices.empty()) {
            auto throttle_job = [gpu, indices] { return gpu->throttle_states(indices); };
            auto reading = rt::spawn_blocking(std::move(throttle_job));
            auto read = co_await std::move(reading);
            if (read && *read) merge_throttle_states(samples, **read);
        }

        std::vector<engines::metrics::EngineSampleEntry> engines;
        {
            // A poisoned cache still holds the last scrape; it is read as it is.
            auto cache = seams.engine_cache->lock_ignoring_poison();
            // Entries are copied out so that the payload can be built after the lock is released.
            for (const auto& [id, entry] : *cache) engines.push_back(entry);
        }

        WsMessage message{std::string(kGpuStatsType), std::nullopt,
                          bj::value(gpu_stats_payload(context->worker_id, samples, engines)),
                          context->clock->unix_millis()};
        try_queue_event(context->outbound, std::move(message));
    }
}

}  // namespace corvane::monitor
