/*
 * Encodes GPU records as Boost.JSON values and maps throttle-reason names back to driver bits. A
 * per-record encoder builds one object, array_of runs it over a span in order, and the serialize
 * functions store the result under a key of the caller's object. Boost.JSON objects keep insertion
 * order, so the order of the assignments below is the order of keys in the output.
 */
#include "gpu/gpu_records.h"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

namespace corvane::gpu {

namespace bj = boost::json;

namespace {

// JSON has no number for NaN or infinity, so null is what keeps the output parseable for such a
// reading.
bj::value finite_or_null(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

bj::array index_array(std::span<const std::uint32_t> indices) {
    bj::array out;
    out.reserve(indices.size());
    for (auto i : indices) out.emplace_back(i);
    return out;
}

bj::object gpu_sample_json(const GpuSample& s) {
    bj::object o;
    o["index"] = s.index;
    o["name"] = s.name;
    o["vram_total"] = s.vram_total;
    o["vram_used"] = s.vram_used;
    o["ours"] = s.ours;
    o["vram_free"] = s.vram_free;
    o["utilization"] = finite_or_null(s.utilization);
    o["utilization_memory"] = finite_or_null(s.utilization_memory);
    o["temperature"] = finite_or_null(s.temperature);
    o["power_draw"] = finite_or_null(s.power_draw);
    o["power_limit"] = finite_or_null(s.power_limit);
    // From here on an unset value leaves its key out, unlike the floats above. A list that is
    // present but empty still writes [], which keeps "no reasons" apart from "not known".
    if (s.clock_sm_mhz) o["clock_sm_mhz"] = *s.clock_sm_mhz;
    if (s.throttle_reasons) {
        bj::array reasons;
        for (const auto& r : *s.throttle_reasons) reasons.emplace_back(r);
        o["throttle_reasons"] = std::move(reasons);
    }
    if (s.throttle_at) o["throttle_at"] = *s.throttle_at;
    return o;
}

bj::object gpu_health_json(const GpuHealthSample& s) {
    bj::object o;
    o["gpuIndex"] = s.gpu_index;
    o["sampledAt"] = s.sampled_at;
    // value_from turns an empty optional into null, so the key is written either way and a known
    // count of 0 stays distinct from an unknown one.
    o["eccCorrectedAggregate"] = bj::value_from(s.ecc_corrected_aggregate);
    o["eccUncorrectedAggregate"] = bj::value_from(s.ecc_uncorrected_aggregate);
    o["retiredPagesSingleBit"] = bj::value_from(s.retired_pages_single_bit);
    o["retiredPagesDoubleBit"] = bj::value_from(s.retired_pages_double_bit);
    o["retiredPagesPending"] = bj::value_from(s.retired_pages_pending);
    o["pcieReplayCounter"] = bj::value_from(s.pcie_replay_counter);
    return o;
}

template <class T, class F>
bj::array array_of(std::span<const T> items, F to_json) {
    bj::array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(to_json(item));
    return out;
}

}  // namespace

bj::object gpu_detail_json(const GpuDetail& d) {
    bj::object o;
    o["index"] = d.index;
    o["name"] = d.name;
    o["pci_bus_id"] = d.pci_bus_id;
    o["serial"] = d.serial;
    o["vram_total"] = d.vram_total;
    o["vram_used"] = d.vram_used;
    o["vram_free"] = d.vram_free;
    o["vram_physical_gb"] = finite_or_null(d.vram_physical_gb);
    o["utilization"] = d.utilization;
    o["temperature"] = d.temperature;
    o["power_draw"] = finite_or_null(d.power_draw);
    o["power_limit"] = finite_or_null(d.power_limit);
    o["power_max_limit"] = finite_or_null(d.power_max_limit);
    o["clock_graphics_mhz"] = d.clock_graphics_mhz;
    o["clock_graphics_max_mhz"] = d.clock_graphics_max_mhz;
    o["clock_memory_mhz"] = d.clock_memory_mhz;
    o["clock_memory_max_mhz"] = d.clock_memory_max_mhz;
    o["compute_capability"] = d.compute_capability;
    o["pcie_gen"] = d.pcie_gen;
    o["pcie_gen_max"] = d.pcie_gen_max;
    o["pcie_width"] = d.pcie_width;
    o["pcie_width_max"] = d.pcie_width_max;
    o["fan_speed"] = bj::value_from(d.fan_speed);
    o["power_min_limit"] = finite_or_null(d.power_min_limit);
    o["interconnect_peers"] = index_array(d.interconnect_peers);
    return o;
}

// Compares exact, case-sensitive text. The order of the names does not matter and a repeated name
// sets the same bit again: {"sw_power_cap", "hw_slowdown"} gives 0x4 | 0x8 = 0xC.
std::uint64_t throttle_reason_bits(std::span<const std::string> names) {
    std::uint64_t bits = 0;
    for (const auto& name : names)
        for (const auto& reason : kThrottleReasons)
            if (reason.name == name) bits |= reason.bit;
    return bits;
}

bj::array gpu_details_json(std::span<const GpuDetail> details) { return array_of(details, gpu_detail_json); }

void serialize_gpu_sample(bj::object& out, std::span<const GpuSample> samples) {
    // Assignment replaces a "gpus" member that is already there; it does not append to it.
    out["gpus"] = array_of(samples, gpu_sample_json);
}

void serialize_gpu_health(bj::object& out, std::span<const GpuHealthSample> samples) {
    out["health"] = array_of(samples, gpu_health_json);
}

// The caller picks the key, so one message can hold several counter objects side by side. Using
// the same key twice keeps only the later one.
void serialize_ecc_counts(bj::object& out, std::string_view key, const EccCounters& counters) {
    bj::object o;
    o["corrected"] = bj::value_from(counters.corrected);
    o["uncorrected"] = bj::value_from(counters.uncorrected);
    o["retiredPending"] = bj::value_from(counters.retired_pending);
    out[key] = std::move(o);
}

}  // namespace corvane::gpu
