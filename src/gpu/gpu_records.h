// GPU records that several messages carry, and their fixed JSON form. Each
// encoder writes one member into an object a message builder is assembling.
//
// Unknown values are either left out (the key is not written) or written as
// null; each field says which, and the two are not interchangeable. Floats
// that are not finite are written as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace corvane::gpu {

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

// The driver's throttle-reason bits that carry a name, in the order names are
// listed; the idle bit (0x1) and all others give none.
struct ThrottleReason {
    std::uint64_t bit;
    std::string_view name;
};
inline constexpr std::array<ThrottleReason, 8> kThrottleReasons = {{
    {0x2, "applications_clocks_setting"},
    {0x4, "sw_power_cap"},
    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},
    {0x8, "hw_slowdown"},
    {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},
    {0x80, "hw_power_brake"},
}};

// The OR of the bits of the known names among `names`; unknown names add nothing.
std::uint64_t throttle_reason_bits(std::span<const std::string> names);

struct GpuThrottleState {
    std::uint32_t index = 0;
    // Reason names in the fixed reason-table order; empty when unreadable.
    std::vector<std::string> reasons;
    std::optional<std::uint32_t> clock_sm_mhz = std::nullopt;
    std::int64_t sampled_at_ms = 0;
};

struct GpuThermalSample {
    bool memory_temp_known = false;
    double memory_temp_c = 0.0;
    double gpu_temp_c = 0.0;
    double power_w = 0.0;
    std::optional<std::uint64_t> throttle_mask = std::nullopt;
};

// The "cmd:gpu_details" entry: fields in key order. Unreadable values take the
// fallback each one names rather than failing the sweep.
struct GpuDetail {
    std::uint32_t index = 0;
    std::string name;        // "NVIDIA GPU" when unreadable
    std::string pci_bus_id;  // empty when unreadable
    std::string serial;      // empty when unreadable or not UTF-8
    std::uint64_t vram_total = 0;
    std::uint64_t vram_used = 0;
    std::uint64_t vram_free = 0;
    double vram_physical_gb = 0.0;
    std::uint32_t utilization = 0;
    std::uint32_t temperature = 0;
    double power_draw = 0.0;
    double power_limit = 0.0;
    double power_max_limit = 0.0;
    std::uint32_t clock_graphics_mhz = 0;
    std::uint32_t clock_graphics_max_mhz = 0;
    std::uint32_t clock_memory_mhz = 0;
    std::uint32_t clock_memory_max_mhz = 0;
    std::string compute_capability;  // empty when unreadable
    std::string pcie_gen;            // decimal text, empty when unreadable
    std::string pcie_gen_max;
    std::string pcie_width;
    std::string pcie_width_max;
    std::optional<std::uint32_t> fan_speed = std::nullopt;  // null when unreadable
    double power_min_limit = 0.0;
    std::vector<std::uint32_t> interconnect_peers;
};

struct GpuPowerInfo {
    std::string driver_version;  // empty when unreadable
    std::optional<std::uint32_t> pinned_clock_mhz = std::nullopt;
    std::optional<std::uint32_t> memory_app_clock_mhz = std::nullopt;
    double power_limit_w = 0.0;
    double power_max_limit_w = 0.0;
    std::uint32_t graphics_max_clock_mhz = 0;
    bool has_nvlink = false;
};

struct PcieLink {
    std::uint32_t generation = 0;
    std::uint32_t width = 0;
};

// Every key is always written; unknown values as null.
struct EccCounters {
    std::optional<std::uint64_t> corrected = std::nullopt;
    std::optional<std::uint64_t> uncorrected = std::nullopt;
    std::optional<bool> retired_pending = std::nullopt;
};

// Write `gpus` and `health` (and, in monitor/engine_samples.h,
// `engineSamples`): one array element per record, in list order; an empty
// list is an empty array.
void serialize_gpu_sample(boost::json::object& out, std::span<const GpuSample> samples);
void serialize_gpu_health(boost::json::object& out, std::span<const GpuHealthSample> samples);
void serialize_ecc_counts(boost::json::object& out, std::string_view key, const EccCounters& counters);

// The "cmd:gpu_details" reply is the array itself: one object per GPU, every
// key always written, an unknown fan speed as null.
boost::json::object gpu_detail_json(const GpuDetail& detail);
boost::json::array gpu_details_json(std::span<const GpuDetail> details);

}  // namespace corvane::gpu
