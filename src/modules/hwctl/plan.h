// What the hwctl write commands do to one GPU: the payload rules, the action
// plan built from them, and the one routine that carries a plan out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gpu/gpu_backend.h"

namespace corvane::hwctl {

inline constexpr std::string_view kGpuIndexRequired = "gpuIndex is required";
inline constexpr std::string_view kUnknownModel = "could not build nvidia args (unknown GPU model; pass mhz)";
inline constexpr std::string_view kCapsNotArray = "caps must be an array";
// The clock a benchmark pins on the GPU families the worker knows.
inline constexpr std::uint32_t kBenchClockMhz = 1200;

struct ClockLock {
    std::uint32_t min_mhz = 0;
    std::uint32_t max_mhz = 0;
    bool operator==(const ClockLock&) const = default;
};

// Steps run in member order: reset, then persistence and lock, then power.
struct ActionPlan {
    bool reset = false;
    std::optional<ClockLock> lock = std::nullopt;
    std::optional<std::uint32_t> power_w = std::nullopt;
    bool operator==(const ActionPlan&) const = default;
};

// A member that is a non-negative JSON integer (not a float, however whole)
// that fits in 32 bits; anything else, a missing member included, is none.
std::optional<std::uint32_t> payload_gpu_index(const boost::json::object& payload);
// A member that is a JSON number of any kind, else none.
std::optional<double> payload_number(const boost::json::object& payload, std::string_view key);

// Nearest integer with halves away from zero; negatives give 0 and values
// past 32 bits give 4294967295.
std::uint32_t round_to_u32(double value);
// Whether a benchmark may pin kBenchClockMhz on a GPU of this name.
bool bench_clock_known(std::string_view gpu_name);
// The power step a requested wattage gives: none unless finite and above 0;
// otherwise whole watts, lowered to the GPU's maximum and raised to its
// minimum where the GPU is known and those limits are above 0.
std::optional<std::uint32_t> clamp_watts(double watts, const gpu::GpuDetail* gpu);

struct HostNvidiaRequest {
    std::uint32_t gpu_index = 0;
    std::optional<std::string> target = std::nullopt;  // "bench", "max" or "unlock"
    std::optional<double> mhz = std::nullopt;
    std::optional<double> max_mhz = std::nullopt;
    std::optional<double> watts = std::nullopt;
};

// Checks gpuIndex and target; the numbers are read when they are numbers.
std::expected<HostNvidiaRequest, std::string> host_nvidia_request(const boost::json::value& payload);
// `gpu` is the GPU's detail record, null when the sweep failed or lacks it.
std::expected<ActionPlan, std::string> host_nvidia_plan(const HostNvidiaRequest& request, const gpu::GpuDetail* gpu);

// {"reset", "lockMinMhz", "lockMaxMhz", "powerW"}, absent steps as null.
boost::json::object applied_json(const ActionPlan& plan);

// Runs the plan's steps, stopping at the first failure, whose text names the
// step, the driver's refusal and, when writes are blocked on this node, why.
// What was done before the failing step stays done.
// Blocking: driver writes, and on failure the status file and the driver.
std::expected<void, std::string> carry_out_plan_blocking(const gpu::GpuBackend& gpu, std::uint32_t index,
                                                         const ActionPlan& plan,
                                                         const std::filesystem::path& status_file);

// The two write commands, after the runtime check.
// Blocking: driver reads and writes.
std::expected<boost::json::value, std::string> host_nvidia_blocking(const gpu::GpuBackend& gpu,
                                                                    const boost::json::value& payload,
                                                                    const std::filesystem::path& status_file);
std::expected<boost::json::value, std::string> apply_throttles_blocking(const gpu::GpuBackend& gpu,
                                                                        const boost::json::value& payload,
                                                                        const std::filesystem::path& status_file);

}  // namespace corvane::hwctl
