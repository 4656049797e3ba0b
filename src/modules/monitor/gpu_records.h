// GPU records that several messages carry, and their fixed JSON form. Each
// encoder writes one member into an object a message builder is assembling.
//
// Unknown values are either left out (the key is not written) or written as
// null; each field says which, and the two are not interchangeable. Floats
// that are not finite are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace corvane::monitor {

struct GpuSample {
    std::uint32_t index = 0;
    std::string name;
    std::uint64_t vram_total = 0;
    std::uint64_t vram_used = 0;
    // Whether the GPU is among those the stats task counts as the worker's own.
    bool ours = false;
    std::uint64_t vram_free = 0;
    double utilization = 0.0;
    double utilization_memory = 0.0;
    double temperature = 0.0;
    double power_draw = 0.0;
    double power_limit = 0.0;
    // Left out when unknown.
    std::optional<std::uint32_t> clock_sm_mhz = std::nullopt;
    std::optional<std::vector<std::string>> throttle_reasons = std::nullopt;
    std::optional<std::int64_t> throttle_at = std::nullopt;
};

struct EngineSample {
    std::int64_t ts = 0;
    std::string workload_id;
    std::vector<std::uint32_t> gpu_ids;
    // Left out when unknown.
    std::optional<double> kv_cache_pct = std::nullopt;
    std::optional<std::uint64_t> num_running = std::nullopt;
    std::optional<std::uint64_t> num_waiting = std::nullopt;
};

// Every key is always written; unknown values as null.
struct GpuHealthSample {
    std::uint32_t gpu_index = 0;
    std::int64_t sampled_at = 0;
    std::optional<std::uint64_t> ecc_corrected_aggregate = std::nullopt;
    std::optional<std::uint64_t> ecc_uncorrected_aggregate = std::nullopt;
    std::optional<std::uint64_t> retired_pages_single_bit = std::nullopt;
    std::optional<std::uint64_t> retired_pages_double_bit = std::nullopt;
    std::optional<bool> retired_pages_pending = std::nullopt;
    std::optional<std::uint64_t> pcie_replay_counter = std::nullopt;
};

// Every key is always written; unknown values as null.
struct EccCounters {
    std::optional<std::uint64_t> corrected = std::nullopt;
    std::optional<std::uint64_t> uncorrected = std::nullopt;
    std::optional<bool> retired_pending = std::nullopt;
};

// Write `gpus`, `engineSamples` and `health`: one array element per record,
// in list order; an empty list is an empty array.
void serialize_gpu_sample(boost::json::object& out, std::span<const GpuSample> samples);
void serialize_engine_samples(boost::json::object& out, std::span<const EngineSample> samples);
void serialize_gpu_health(boost::json::object& out, std::span<const GpuHealthSample> samples);
void serialize_ecc_counts(boost::json::object& out, std::string_view key, const EccCounters& counters);

}  // namespace corvane::monitor
