// The GPU events and timeline task of a session: every 5 s it turns GPU
// changes into "worker:gpu_event" messages at once (NVML failing or
// recovering, throttling starting or ending, a GPU changing temperature band)
// and buffers per-GPU samples and engine load figures, sent once a minute as
// "worker:gpu_timeline" with host memory and GPU health counters.
//
// One tick is gpu_events_tick over the task's state, so tests drive ticks one
// by one; gpu_events_task only paces them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "framework/outbound.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/engine_metrics.h"
#include "rt/async_mutex.h"
#include "rt/clock.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::gpu {
class GpuBackend;
}

namespace corvane::monitor {

inline constexpr std::string_view kGpuEventType = "worker:gpu_event";
inline constexpr std::string_view kGpuTimelineType = "worker:gpu_timeline";
inline constexpr rt::Clock::duration kGpuEventsPeriod = std::chrono::seconds(5);
// Ticks per timeline flush: once a minute.
inline constexpr std::uint32_t kTimelineFlushTicks = 12;

enum class TempBand : std::uint8_t { Normal = 0, Hot = 1, Critical = 2 };
std::string_view temp_band_name(TempBand band);

// The band a GPU at `celsius` moves to from `current`. The bands overlap so a
// GPU hovering at a threshold does not flap: hot is entered at 80 and left
// below 77, critical entered at 90 and left below 87.
TempBand next_temp_band(TempBand current, double celsius);

// One GPU's entry of the timeline.
struct TimelineSample {
    std::int64_t ts = 0;
    std::uint32_t gpu_index = 0;
    double util = 0.0;
    double util_mem = 0.0;
    std::uint64_t vram_used = 0;
    bool ours = false;
    double temp = 0.0;
    double power = 0.0;
    double power_limit = 0.0;
    std::optional<std::uint32_t> clock_sm = std::nullopt;
    std::uint64_t throttle_bits = 0;
};

boost::json::object timeline_sample_json(const TimelineSample& sample);

// What the task remembers between ticks; lost with the session, so a new
// session reports a GPU still throttled, hot or failing afresh.
struct GpuEventsState {
    std::uint32_t ticks = 0;
    std::optional<std::string> last_nvml_error;
    // Entries only grow: a GPU that disappears keeps its last state.
    std::map<std::uint32_t, bool> throttled;
    std::map<std::uint32_t, TempBand> bands;
    std::vector<TimelineSample> timeline;
    std::vector<engines::metrics::EngineSampleEntry> engine_samples;
};

// Held across the whole engine phase, so the task of an ending session and
// that of the next one never scrape at the same time.
rt::AsyncMutex& gpu_events_engine_phase_lock();

// Where a tick reads and sends; the process-wide tables by default.
struct GpuEventsEnv {
    std::shared_ptr<const gpu::GpuBackend> gpu;
    OutboundSender outbound;
    std::string node_id;
    rt::Clock* clock = &rt::system_clock();
    engines::GuardedContainerRegistry* registry = &engines::container_registry();
    engines::metrics::ScrapeSeams scrape = engines::metrics::default_scrape_seams();
    rt::AsyncMutex* engine_phase = &gpu_events_engine_phase_lock();
    // Host memory is read from "<proc_root>/meminfo".
    std::filesystem::path proc_root = "/proc";
};

GpuEventsEnv gpu_events_env(const ModuleContext& context);

// One tick: NVML state, samples with throttle and band events, the engine
// scrape, and the timeline on every 12th tick when anything is buffered.
// Driver calls and file reads run on the blocking pool; messages are queued
// without waiting and never retried.
boost::asio::awaitable<void> gpu_events_tick(GpuEventsState& state, const GpuEventsEnv& env);

// Ticks every 5 s (the first at once, missed ticks caught up) until the
// session aborts it.
boost::asio::awaitable<void> gpu_events_task(GpuEventsEnv env);

}  // namespace corvane::monitor
