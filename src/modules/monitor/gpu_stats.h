// The live GPU statistics stream: while the controller asks for it, one
// "worker:gpu_stats" every 2 s with a record per GPU and the latest engine
// samples. Also the throttle merge that the crash diagnostic shares.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "gpu/gpu_records.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/engine_metrics.h"
#include "rt/clock.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::monitor {

inline constexpr std::string_view kGpuStatsType = "worker:gpu_stats";
inline constexpr rt::Clock::duration kGpuStatsPeriod = std::chrono::seconds(2);

// For each sample whose index has a throttle state: its reasons (possibly
// empty), its SM clock when known, and its reading time when above 0.
void merge_throttle_states(std::vector<gpu::GpuSample>& samples, std::span<const gpu::GpuThrottleState> states);

// {nodeId, gpus, engineSamples}.
boost::json::object gpu_stats_payload(std::string_view node_id, std::span<const gpu::GpuSample> gpus,
                                      std::span<const engines::metrics::EngineSampleEntry> engine_samples);

// Where the stream reads "ours" and the engine samples; process-wide by default.
struct GpuStatsSeams {
    engines::GuardedContainerRegistry* registry = &engines::container_registry();
    engines::metrics::GuardedEngineMetricsStateMap* engine_cache = &engines::metrics::engine_metrics_state();
};

// Ticks every 2 s, the first at once, missed ticks caught up, and ends at the
// first tick that finds the session's outbound queue closed. A failing sweep
// sends an empty "gpus"; failing throttle states send records without the
// throttle keys. No lock is held across a driver call or the send.
boost::asio::awaitable<void> gpu_stats_task(std::shared_ptr<const ModuleContext> context, GpuStatsSeams seams);

}  // namespace corvane::monitor
