/*
 * Collects a session's host facts in build_environment: power telemetry, then PCIe link and copy
 * rates, then CPU cores, with the blocking reads run on the pool and a failed step leaving its
 * fields unset or on a fallback. A separate path serves each run: AER snapshots taken before and
 * after are reduced to AerTotals, and apply_environment_to_result turns their difference into a
 * warning and metrics fields. In both paths an empty optional means "not known", which is kept
 * apart from a measured zero.
 */
#include "modules/bench/environment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "config.h"
#include "host_cpu.h"
#include "modules/pcie/bandwidth.h"
#include "rt/blocking.h"

namespace corvane::bench {

namespace bj = boost::json;

namespace {

// Both the ceiling of the saturating counter sums and the largest GPU index a backend call can
// take, since both are 32-bit unsigned.
constexpr std::uint32_t kAerSumMax = std::numeric_limits<std::uint32_t>::max();
// The order is tied to environment_counter: position 0 is correctable, 1 nonfatal, 2 fatal.
// Reordering one without the other would file counts under the wrong key.
constexpr std::string_view kAerCounterKeys[] = {"correctable", "nonfatal", "fatal"};

// The indices that can name a GPU of the backend, in request order; a
// negative or oversized index names none.
std::vector<std::uint32_t> environment_backend_indices(std::span<const std::int64_t> gpu_ids) {
    std::vector<std::uint32_t> indices;
    for (const auto id : gpu_ids)
        if (id >= 0 && id <= static_cast<std::int64_t>(kAerSumMax)) indices.push_back(static_cast<std::uint32_t>(id));
    return indices;
}

// A finite rate; a NaN would make every later minimum meaningless.
std::optional<double> environment_rate(const std::optional<double>& rate) {
    if (rate && std::isfinite(*rate)) return rate;
    return std::nullopt;
}

// A counter's numeric total; AER snapshots write unsigned integers.
std::optional<std::uint64_t> environment_counter_total(const bj::value& counter) {
    if (!counter.is_object()) return std::nullopt;
    const auto* total = counter.get_object().if_contains("total");
    if (total == nullptr) return std::nullopt;
    if (total->is_uint64()) return total->get_uint64();
    if (total->is_int64()) {
        if (total->get_int64() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(total->get_int64());
    }
    if (total->is_double()) {
        const double d = total->get_double();
        if (!std::isfinite(d) || d < 0) return std::nullopt;
        // The literal rounds to 2^64 as a double, so this catches each finite value that does not
        // fit; converting one of those to an integer would be undefined behaviour.
        if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// An empty request accepts every record, even one without an index. Otherwise the index must be a
// JSON integer found in the list; one written as 1.0 is read as a double and matches nothing.
bool environment_record_is_requested(const bj::object& record, std::span<const std::int64_t> gpu_ids) {
    if (gpu_ids.empty()) return true;
    const auto* index = record.if_contains("index");
    if (index == nullptr) return false;
    // Stays empty for an unsigned index above the signed 64-bit maximum, which would otherwise
    // turn negative in the cast and could match a negative id in the request.
    std::optional<std::int64_t> value;
    if (index->is_int64())
        value = index->get_int64();
    else if (index->is_uint64() &&
             index->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        value = static_cast<std::int64_t>(index->get_uint64());
    return value && std::find(gpu_ids.begin(), gpu_ids.end(), *value) != gpu_ids.end();
}

// Adds without wrapping. Clamping b first keeps the 64-bit sum below 2^33, and the second clamp
// brings it back to range: 4294967290 plus 10 gives 4294967300, stored as 4294967295.
std::uint32_t environment_saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, kAerSumMax);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kAerSumMax));
}

// Returns the optional itself, so a caller can turn an unset counter into a set one; an index past
// 1 means fatal.
std::optional<std::uint32_t>& environment_counter(AerTotals& totals, std::size_t i) {
    return i == 0 ? totals.correctable : i == 1 ? totals.nonfatal : totals.fatal;
}

const std::optional<std::uint32_t>& environment_counter(const AerTotals& totals, std::size_t i) {
    return i == 0 ? totals.correctable : i == 1 ? totals.nonfatal : totals.fatal;
}

}  // namespace

// An empty optional compares unequal to any value, so an unset switch leaves the probe on, as do
// texts such as "false".
bool pcie_probe_enabled(std::optional<std::string_view> switch_value) { return switch_value != "0"; }

GpuTelemetrySnapshot telemetry_snapshot(const gpu::GpuPowerInfo& power) {
    return GpuTelemetrySnapshot{
        .driver_version = power.driver_version,
        .power_limit_w = power.power_limit_w,
        .power_max_limit_w = power.power_max_limit_w,
        .sm_clock_locked_mhz = power.pinned_clock_mhz,
        .sm_clock_max_mhz = power.graphics_max_clock_mhz,
        .mem_clock_locked_mhz = power.memory_app_clock_mhz,
        .nvlink_present = power.has_nvlink,
    };
}

// Each minimum is taken on its own, so the result may describe no single GPU: a generation 4 link
// of width 8 and a generation 3 link of width 16 give generation 3 and width 8. That is the worst
// case over the session's GPUs.
void aggregate_probe_samples(std::span<const gpu::PcieProbeResult> samples, BenchEnvironment& environment) {
    std::optional<double> bandwidth;
    std::optional<std::uint32_t> generation;
    std::optional<std::uint32_t> width;
    for (const auto& sample : samples) {
        if (sample.error) continue;
        const auto h2d = environment_rate(sample.h2d_gbps);
        const auto d2h = environment_rate(sample.d2h_gbps);
        // With both directions usable the lower one counts, with one usable that one stands alone:
        // samples of 25 and 22, then 12 with no second rate, give 22 and 12, hence a bandwidth of
        // 12.
        std::optional<double> slower;
        if (h2d && d2h)
            slower = std::min(*h2d, *d2h);
        else
            slower = h2d ? h2d : d2h;
        if (slower) bandwidth = bandwidth ? std::min(*bandwidth, *slower) : *slower;
        if (sample.link) {
            generation = generation ? std::min(*generation, sample.link->generation) : sample.link->generation;
            width = width ? std::min(*width, sample.link->width) : sample.link->width;
        }
    }
    // Written even when nothing was usable, so values from an earlier call do not survive.
    environment.pcie_bandwidth_gbps = bandwidth;
    environment.pcie_min_gen = generation;
    environment.pcie_min_width = width;
}

boost::asio::awaitable<SessionEnvironment> build_environment(std::vector<std::int64_t> gpu_ids,
                                                             std::shared_ptr<const gpu::GpuBackend> gpu,
                                                             EnvironmentSeams seams) {
    SessionEnvironment out;
    const auto requested = environment_backend_indices(gpu_ids);

    // The telemetry is that of the first listed GPU; an index the backend
    // cannot name has none.
    if (gpu && !gpu_ids.empty() && gpu_ids.front() >= 0 &&
        gpu_ids.front() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        const auto first = static_cast<std::uint32_t>(gpu_ids.front());
        // The lambda holds its own share of the backend, which keeps it alive on the pool thread
        // even if this coroutine is destroyed while waiting.
        auto ask = [gpu, first] { return gpu->power_info(first); };
        auto asking = rt::spawn_blocking(std::move(ask));
        auto power = co_await std::move(asking);
        // Two checks, as the pool job may have failed or the backend may have had no answer.
        if (power && *power) out.telemetry = telemetry_snapshot(**power);
    }
    if (out.telemetry) out.environment.locked_clock_mhz = out.telemetry->sm_clock_locked_mhz;

    // The seam has two levels: an unset outer optional reads the process environment, while a set
    // outer one holding nothing stands for a switch that is absent. This local owns the text that
    // the view below points into.
    const auto switch_value =
        seams.probe_switch ? *seams.probe_switch : env_utf8(std::string(kPcieProbeSwitch).c_str());
    if (gpu && pcie_probe_enabled(switch_value ? std::optional<std::string_view>(*switch_value) : std::nullopt)) {
        auto sweep = [gpu] { return gpu->details(); };
        auto sweeping = rt::spawn_blocking(std::move(sweep));
        auto swept = co_await std::move(sweeping);
        if (swept && *swept) {
            const auto& details = **swept;
            // A GPU already holding memory runs a workload: its copy rates
            // would not be those of the link.
            const bool busy = !pcie::pcie_select_probe_gpus(details, requested).empty();
            auto targets = busy ? std::vector<gpu::PcieProbeTarget>{} : pcie::probe_targets(details, requested);
            if (!targets.empty()) {
                auto probe = seams.probe ? std::move(seams.probe) : gpu::cuda_bandwidth_probe();
                auto measuring = pcie::pcie_measure_bandwidth(std::move(probe), gpu, std::move(targets));
                auto measured = co_await std::move(measuring);
                // A failed measurement leaves the PCIe fields unset and the session goes on.
                if (measured) aggregate_probe_samples(*measured, out.environment);
            }
        }
    }

    const std::uint32_t logical = seams.logical_cpus ? *seams.logical_cpus : logical_cpu_count();
    auto describe = [logical, root = seams.proc_root] { return host_cpu_description(logical, root); };
    auto describing = rt::spawn_blocking(std::move(describe));
    auto described = co_await std::move(describing);
    // Without a description the logical count stands in for the physical one, so with
    // hyper-threading the figure may be too high.
    out.environment.cpu_physical_cores = described ? described->physical_cores : logical;
    co_return out;
}

// Sums each counter over the matching records, skipping malformed entries one by one instead of
// rejecting the whole snapshot.
std::optional<AerTotals> aer_totals_from_snapshot(const bj::value& snapshot, std::span<const std::int64_t> gpu_ids) {
    if (!snapshot.is_object()) return std::nullopt;
    const auto* gpus = snapshot.get_object().if_contains("gpus");
    if (gpus == nullptr || !gpus->is_array()) return std::nullopt;
    AerTotals totals;
    for (const auto& item : gpus->get_array()) {
        if (!item.is_object()) continue;
        const auto& record = item.get_object();
        if (!environment_record_is_requested(record, gpu_ids)) continue;
        const auto* exists = record.if_contains("exists");
        if (exists == nullptr || !exists->is_bool() || !exists->get_bool()) continue;
        for (std::size_t i = 0; i < std::size(kAerCounterKeys); ++i) {
            const auto* counter = record.if_contains(kAerCounterKeys[i]);
            if (counter == nullptr) continue;
            const auto total = environment_counter_total(*counter);
            if (!total) continue;
            auto& sum = environment_counter(totals, i);
            // The first readable total sets the counter even when it is 0, so "read and clean"
            // differs from "never read".
            sum = environment_saturating_add(sum.value_or(0), *total);
        }
    }
    // With no counter read at all there is nothing to compare later, so the caller gets none
    // instead of an empty set of totals.
    if (!totals.correctable && !totals.nonfatal && !totals.fatal) return std::nullopt;
    return totals;
}

std::optional<AerTotals> aer_totals_for_gpus(const gpu::GpuBackend& gpu, std::span<const std::int64_t> gpu_ids,
                                             const std::filesystem::path& sysfs_root) {
    return aer_totals_from_snapshot(bj::value(pcie::pcie_read_aer_counters(gpu, sysfs_root)), gpu_ids);
}

EnvironmentApplied apply_environment_to_result(bj::value metrics, const std::optional<AerTotals>& before,
                                               const std::optional<AerTotals>& after) {
    // New errors per counter that both snapshots hold; a counter lower after
    // the run was reset (the device was reset), not wrapped.
    std::optional<std::uint32_t> new_errors;
    // The growth stays unset unless some counter is in both snapshots. Correctable going from 5 to
    // 9 and nonfatal from 2 to 0 gives 4 plus 0, so 4 new errors.
    if (before && after) {
        for (std::size_t i = 0; i < std::size(kAerCounterKeys); ++i) {
            const auto& b = environment_counter(*before, i);
            const auto& a = environment_counter(*after, i);
            if (!a || !b) continue;
            const std::uint32_t grown = *a >= *b ? *a - *b : 0;
            new_errors = environment_saturating_add(new_errors.value_or(0), grown);
        }
    }

    EnvironmentApplied out;
    if (metrics.is_object()) {
        if (const auto* listed = metrics.get_object().if_contains("env_warnings"); listed && listed->is_array())
            for (const auto& item : listed->get_array())
                if (item.is_string()) out.warnings.emplace_back(item.get_string());
    }
    // The harness may have listed this warning itself, so it is added only when missing; the
    // harness's own entries keep their order.
    if (new_errors && *new_errors > 0 &&
        std::find(out.warnings.begin(), out.warnings.end(), kPcieErrorsWarning) == out.warnings.end())
        out.warnings.emplace_back(kPcieErrorsWarning);

    if (metrics.is_object()) {
        auto& object = metrics.get_object();
        bj::array warnings;
        for (const auto& warning : out.warnings) warnings.emplace_back(warning);
        // Replaces the harness's list, dropping entries that were not strings, and is written even
        // when empty. Metrics that are not an object pass through unchanged, and the warning is
        // then found only in the returned list.
        object["env_warnings"] = std::move(warnings);
        if (after || new_errors) {
            if (!object.contains("env_quality")) object["env_quality"] = bj::object();
            // Anything but an object there is the harness's own; it stays.
            if (auto& quality = object["env_quality"]; quality.is_object()) {
                auto& record = quality.get_object();
                // These are the absolute totals after the run, not the growth, and they are
                // recorded even when there was no earlier snapshot to compare with.
                if (after && (after->correctable || after->nonfatal || after->fatal)) {
                    bj::object errors;
                    for (std::size_t i = 0; i < std::size(kAerCounterKeys); ++i)
                        if (const auto& value = environment_counter(*after, i)) errors[kAerCounterKeys[i]] = *value;
                    record["pcie_errors"] = std::move(errors);
                }
                // A zero is written too, which tells a compared run without new errors from one
                // that could not be compared.
                if (new_errors) record["pcie_new_errors"] = *new_errors;
            }
        }
    }
    out.metrics = std::move(metrics);
    return out;
}

}  // namespace corvane::bench
