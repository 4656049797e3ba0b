// What a torture test or burn-in needs of the node, as one interface, so the
// run logic is tested without a GPU: telemetry through the GPU backend, Xid
// codes from the journal, the container registry (whether a workload holds
// the GPU; the run's own marker entry), the device session, and time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_records.h"
#include "gpu/validation_device.h"
#include "rt/guarded.h"

namespace corvane::gpu_reintegration {

struct ThermalReading {
    double core_c = 0.0;
    std::optional<double> memory_c;
    double power_w = 0.0;
    std::uint64_t reasons = 0;
};

// Bit 6 of the clock-event reasons: hardware thermal slowdown.
inline constexpr std::uint64_t kHwThermalSlowdown = 0x40;

class ReintegrationHost {
public:
    virtual ~ReintegrationHost() = default;
    // Every slot but the clocks may block; runs call them on their own thread.
    virtual std::expected<std::vector<std::uint32_t>, std::string> compute_processes(std::string_view uuid) = 0;
    virtual std::expected<ThermalReading, std::string> thermal_sample(std::string_view uuid) = 0;
    virtual std::optional<gpu::EccCounters> ecc_counters(std::string_view uuid) = 0;
    virtual std::optional<std::string> driver_version() = 0;
    virtual std::optional<std::string> boot_id() = 0;
    // Codes recorded for the GPU from `from` to `to` (Unix ms, inclusive).
    virtual std::vector<std::uint64_t> xid_codes(std::string_view uuid, std::int64_t from, std::int64_t to) = 0;
    virtual bool gpu_in_use(std::string_view uuid) = 0;
    virtual void set_test_marker(std::string_view uuid, std::string_view marker, bool on) = 0;
    virtual std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> open_device(std::string_view uuid,
                                                                                           bool compute_only) = 0;
    virtual std::uint32_t own_pid() = 0;
    virtual std::int64_t wall_clock_ms() = 0;
    virtual std::chrono::nanoseconds monotonic_now() = 0;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// Orders GPU UUIDs without regard to ASCII case, as the driver and NVML match
// them, so every spelling of one GPU finds the same entry.
struct GpuUuidLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(x) < lower(y);
        });
    }
};

// The GPU UUIDs with a torture test registered.
using RunningSet = rt::Guarded<std::set<std::string, GpuUuidLess>>;

}  // namespace corvane::gpu_reintegration
