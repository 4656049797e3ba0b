/*
 * Turns successive GPU readings into change events and a buffered timeline. A tick reads the
 * driver on the blocking pool, compares the result with what the state remembers from earlier
 * ticks, queues an event for each difference, and appends samples to buffers in that same state,
 * which a later tick drains into one message. The state has no lock of its own and is held by
 * reference across suspension points, so ticks over one state must run one after another, as the
 * task's loop does.
 */
#include "modules/monitor/gpu_events.h"

#include <cmath>
#include <set>
#include <utility>

#include <boost/json/array.hpp>

#include "framework/module.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_records.h"
#include "host_memory.h"
#include "modules/monitor/engine_samples.h"
#include "rt/blocking.h"
#include "rt/interval.h"

namespace corvane::monitor {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// JSON has no form for NaN or infinity, so such a reading becomes null.
bj::value finite_or_null(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

// What one sweep of the driver gave: the count's error and the samples.
struct Sweep {
    std::optional<std::string> count_error;
    // Stays empty when sampling fails, so the rest of the tick treats a failed sweep like a node
    // without GPUs.
    std::vector<gpu::GpuSample> samples;
};

struct Flush {
    HostMemoryGb memory;
    std::vector<gpu::GpuHealthSample> health;
};

bj::array names_json(const std::vector<std::string>& names) {
    bj::array out;
    for (const auto& n : names) out.emplace_back(n);
    return out;
}

// {nodeId, gpuIndex, kind, ...the kind's own keys, at}.
class EventSender {
public:
    explicit EventSender(const GpuEventsEnv& env) : env_(env) {}

    void nvml(std::string_view kind, const std::optional<std::string>& error) {
        bj::object o = head(std::nullopt, kind);
        if (error) o["error"] = *error;
        send(std::move(o));
    }
    // An end event carries an empty array, so the reasons key is present in both kinds.
    void throttle(std::uint32_t gpu, bool throttled, const std::vector<std::string>& reasons) {
        bj::object o = head(gpu, throttled ? "throttle_start" : "throttle_end");
        o["reasons"] = throttled ? names_json(reasons) : bj::array();
        send(std::move(o));
    }
    void band(std::uint32_t gpu, TempBand band, double temp) {
        bj::object o = head(gpu, "temp_band");
        o["band"] = temp_band_name(band);
        o["temp"] = finite_or_null(temp);
        send(std::move(o));
    }

private:
    bj::object head(std::optional<std::uint32_t> gpu, std::string_view kind) const {
        bj::object o;
        o["nodeId"] = env_.node_id;
        o["gpuIndex"] = gpu ? bj::value(*gpu) : bj::value(nullptr);
        o["kind"] = kind;
        return o;
    }
    // The time is read at sending, so an event's `at` can be later than the `ts` of the timeline
    // samples from the same tick.
    void send(bj::object o) {
        o["at"] = env_.clock->unix_millis();
        WsMessage message{std::string(kGpuEventType), std::nullopt, bj::value(std::move(o)), env_.clock->unix_millis()};
        try_queue_event(env_.outbound, std::move(message));
    }

    // Held by reference: the sender must not outlive the environment, which holds for one created
    // inside a tick.
    const GpuEventsEnv& env_;
};

}  // namespace

std::string_view temp_band_name(TempBand band) {
    switch (band) {
        case TempBand::Hot: return "hot";
        case TempBand::Critical: return "critical";
        case TempBand::Normal: break;
    }
    return "normal";
}

// The current band picks the thresholds. At 78 a Normal GPU stays Normal while a Hot one stays
// Hot; at 88 a Hot GPU stays Hot while a Critical one stays Critical. Bands can be skipped both
// ways: Normal at 92 gives Critical, Critical at 70 gives Normal. NaN fails each comparison and so
// gives Normal.
TempBand next_temp_band(TempBand current, double celsius) {
    switch (current) {
        case TempBand::Normal:
            if (celsius >= 90.0) return TempBand::Critical;
            if (celsius >= 80.0) return TempBand::Hot;
            return TempBand::Normal;
        case TempBand::Hot:
            if (celsius >= 90.0) return TempBand::Critical;
            if (celsius >= 77.0) return TempBand::Hot;
            return TempBand::Normal;
        case TempBand::Critical:
            if (celsius >= 87.0) return TempBand::Critical;
            if (celsius >= 77.0) return TempBand::Hot;
            return TempBand::Normal;
    }
    return current;
}

// An unknown clock is written as null and its key is kept, so all samples have the same keys.
bj::object timeline_sample_json(const TimelineSample& s) {
    bj::object o;
    o["ts"] = s.ts;
    o["gpuIndex"] = s.gpu_index;
    o["util"] = finite_or_null(s.util);
    o["utilMem"] = finite_or_null(s.util_mem);
    o["vramUsed"] = s.vram_used;
    o["ours"] = s.ours;
    o["temp"] = finite_or_null(s.temp);
    o["power"] = finite_or_null(s.power);
    o["powerLimit"] = finite_or_null(s.power_limit);
    o["clockSm"] = s.clock_sm ? bj::value(*s.clock_sm) : bj::value(nullptr);
    o["throttleBits"] = s.throttle_bits;
    return o;
}

rt::AsyncMutex& gpu_events_engine_phase_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

GpuEventsEnv gpu_events_env(const ModuleContext& context) {
    GpuEventsEnv env;
    // With the empty backend as fallback, a tick can call the backend without a null check.
    env.gpu = context.gpu ? context.gpu : gpu::make_gpu_backend_without_gpus();
    env.outbound = context.outbound;
    env.node_id = context.worker_id;
    env.clock = context.clock;
    return env;
}

asio::awaitable<void> gpu_events_tick(GpuEventsState& state, const GpuEventsEnv& env) {
    // Counted before the flush test, so the first flush falls on the 12th tick and not on the
    // first.
    ++state.ticks;
    // One time serves the whole tick: its timeline samples and its engine scrape share it and can
    // be lined up.
    const std::int64_t tick_ms = env.clock->unix_millis();
    EventSender events(env);

    // The job holds its own share of the backend, which keeps it alive on the pool thread even if
    // this coroutine is destroyed while waiting.
    auto sweep_job = [gpu = env.gpu] {
        Sweep sweep;
        if (auto count = gpu->gpu_count(); !count) sweep.count_error = std::move(count.error());
        if (auto samples = gpu->sample()) sweep.samples = std::move(*samples);
        return sweep;
    };
    auto sweeping = rt::spawn_blocking(std::move(sweep_job));
    auto swept = co_await std::move(sweeping);
    // A sweep that panicked tells nothing about NVML; the tick goes on without GPUs.
    Sweep sweep = swept ? std::move(*swept) : Sweep{state.last_nvml_error, {}};

    // The texts are compared, not just their presence: a failure whose text changes sends another
    // gpu_error. The remembered error starts empty, so a healthy first tick sends nothing.
    if (sweep.count_error != state.last_nvml_error) {
        if (sweep.count_error)
            events.nvml("gpu_error", sweep.count_error);
        else
            events.nvml("gpu_error_cleared", std::nullopt);
        state.last_nvml_error = sweep.count_error;
    }

    // Without samples the remembered throttle and band states stay as they were, so a failed sweep
    // does not send false end events.
    if (!sweep.samples.empty()) {
        const std::set<std::uint32_t> in_use = engines::container_registry_in_use_gpus(*env.registry, env.clock->now());
        std::vector<std::uint32_t> indices;
        for (const auto& s : sweep.samples) indices.push_back(s.index);
        auto throttle_job = [gpu = env.gpu, indices] { return gpu->throttle_states(indices); };
        auto reading = rt::spawn_blocking(std::move(throttle_job));
        auto read = co_await std::move(reading);
        std::map<std::uint32_t, gpu::GpuThrottleState> throttles;
        // The outer result tells whether the job completed, the inner one whether the driver
        // answered; both are tested before the list is touched.
        if (read && *read)
            for (auto& t : **read) throttles.emplace(t.index, std::move(t));

        for (const auto& s : sweep.samples) {
            const auto throttle = throttles.find(s.index);
            const gpu::GpuThrottleState* t = throttle == throttles.end() ? nullptr : &throttle->second;
            static const std::vector<std::string> kNoReasons;
            const std::vector<std::string>& reasons = t ? t->reasons : kNoReasons;

            const bool throttled = !reasons.empty();
            const auto known = state.throttled.find(s.index);
            // A GPU not seen before is compared with "not throttled": found throttled it sends a
            // start, found clear it sends and stores nothing.
            if (known == state.throttled.end() ? throttled : known->second != throttled) {
                events.throttle(s.index, throttled, reasons);
                state.throttled[s.index] = throttled;
            }

            const auto band_entry = state.bands.find(s.index);
            const TempBand band = band_entry == state.bands.end() ? TempBand::Normal : band_entry->second;
            const TempBand next = next_temp_band(band, s.temperature);
            if (next != band) {
                events.band(s.index, next, s.temperature);
                state.bands[s.index] = next;
            }

            // The clock from the throttle read wins over the sweep's when present. The reasons are
            // packed into bits here, while events carry their texts.
            state.timeline.push_back(TimelineSample{
                .ts = tick_ms,
                .gpu_index = s.index,
                .util = s.utilization,
                .util_mem = s.utilization_memory,
                .vram_used = s.vram_used,
                .ours = in_use.contains(s.index),
                .temp = s.temperature,
                .power = s.power_draw,
                .power_limit = s.power_limit,
                .clock_sm = t && t->clock_sm_mhz ? t->clock_sm_mhz : s.clock_sm_mhz,
                .throttle_bits = gpu::throttle_reason_bits(reasons),
            });
        }
    }

    {
        // The enclosing block bounds the guard: the lock is released before the flush, so the
        // health read below does not keep another session's task waiting.
        auto locking = env.engine_phase->lock();
        rt::AsyncMutex::Guard engine_phase = co_await std::move(locking);
        auto scraping = engines::metrics::engine_metrics_scrape_all(tick_ms, env.scrape);
        auto scraped = co_await std::move(scraping);
        for (auto& sample : scraped) state.engine_samples.push_back(std::move(sample));
    }

    // Either buffer is enough for a flush, so engine samples go out on a node without GPUs. With
    // both empty at tick 12, the next chance is tick 24.
    if (state.ticks % kTimelineFlushTicks != 0 || (state.timeline.empty() && state.engine_samples.empty())) co_return;

    // The timeline holds a GPU once per tick, so the set reduces it to one index each: 2 GPUs over
    // 12 ticks give 24 samples but the indices 0 and 1.
    std::set<std::uint32_t> distinct;
    for (const auto& s : state.timeline) distinct.insert(s.gpu_index);
    std::vector<std::uint32_t> health_indices(distinct.begin(), distinct.end());
    auto flush_job = [gpu = env.gpu, proc_root = env.proc_root, health_indices] {
        Flush flush{host_memory_gb(proc_root), {}};
        if (!health_indices.empty())
            if (auto health = gpu->health(health_indices)) flush.health = std::move(*health);
        return flush;
    };
    auto flushing = rt::spawn_blocking(std::move(flush_job));
    auto flushed = co_await std::move(flushing);
    // If the job fails, the buffered samples still go out, with default memory figures and no
    // health.
    const Flush flush = flushed ? std::move(*flushed) : Flush{};

    bj::object payload;
    payload["nodeId"] = env.node_id;
    bj::array samples;
    for (const auto& s : state.timeline) samples.emplace_back(timeline_sample_json(s));
    payload["samples"] = std::move(samples);
    serialize_engine_samples(payload, state.engine_samples);
    if (!flush.health.empty()) gpu::serialize_gpu_health(payload, flush.health);
    payload["ramUsedGb"] = flush.memory.used;
    payload["ramFreeGb"] = flush.memory.free;
    payload["resourcesSampledAt"] = env.clock->unix_millis();
    // Emptied whether or not the message can be queued, so a lost message loses its samples and
    // the buffers do not pile up.
    state.timeline.clear();
    state.engine_samples.clear();
    WsMessage message{std::string(kGpuTimelineType), std::nullopt, bj::value(std::move(payload)),
                      env.clock->unix_millis()};
    try_queue_event(env.outbound, std::move(message));
}

// The environment is taken by value because the coroutine frame must own what the ticks refer to
// after the caller has returned.
asio::awaitable<void> gpu_events_task(GpuEventsEnv env) {
    GpuEventsState state;
    rt::Interval every(kGpuEventsPeriod, rt::MissedTicks::Burst, *env.clock);
    for (;;) {
        co_await every.tick();
        co_await gpu_events_tick(state, env);
    }
}

}  // namespace corvane::monitor
