// Engine load metrics: which engines the worker knows how to scrape, and the
// process-wide state of the latest scrape per engine.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/guarded.h"

namespace corvane::engine_metrics {

// The metric names differ between engine families and releases, so only
// these engine/image-tag pairs are scraped.
enum class Profile : std::uint8_t {
    VllmV0_26_0 = 0,    // "vllm", "v0.26.0"
    VllmV0_8_5 = 1,     // "vllm", "v0.8.5"
    SglangV0_5_17 = 2,  // "sglang", "v0.5.17-cu129"
    SglangV0_4_5 = 3,   // "sglang", "v0.4.5-cu124"
};

// The image reference's tag: the text after the last ":" that follows the
// last "/", ignoring any "@digest"; none when there is no such ":".
std::optional<std::string_view> image_tag(std::string_view image_ref);

// The profile for an engine name (ASCII case ignored) and an image reference
// (its tag compared exactly), or none.
std::optional<Profile> engine_metrics_known_profile(std::string_view engine, std::string_view image_ref);

// One engine's load figures from one scrape: the state map keeps the latest
// per workload, and the GPU timeline sends them as "engineSamples".
struct EngineSampleEntry {
    // Wall-clock milliseconds since the epoch of the tick that scraped.
    std::int64_t ts = 0;
    std::string workload_id;
    std::vector<std::uint32_t> gpu_ids;
    // Left out of the JSON form when unknown.
    std::optional<double> kv_cache_pct = std::nullopt;
    std::optional<std::uint64_t> num_running = std::nullopt;
    std::optional<std::uint64_t> num_waiting = std::nullopt;
    friend bool operator==(const EngineSampleEntry&, const EngineSampleEntry&) = default;
};

using EngineMetricsStateMap = std::map<std::string, EngineSampleEntry>;
using GuardedEngineMetricsStateMap = rt::Guarded<EngineMetricsStateMap>;

// Created empty on first use.
GuardedEngineMetricsStateMap& engine_metrics_cache_init_once();
std::expected<GuardedEngineMetricsStateMap::Guard, rt::Poisoned> engine_metrics_cache_lock();

}  // namespace corvane::engine_metrics
