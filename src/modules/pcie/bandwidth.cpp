/*
 * Measures PCIe copy rates for the GPUs a request names and shapes the reply. pcie_bandwidth
 * drives it: it fetches the GPU details on the blocking pool, settles the requested indices, notes
 * which of those GPUs are loaded, and only then runs the probe, so the load flags describe memory
 * use before the measurement. The results are then joined with those flags into JSON. A failure of
 * either pool job becomes a reply with an error text, not an exception to the caller.
 */
#include "modules/pcie/bandwidth.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "rt/blocking.h"

namespace corvane::pcie {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The pointer refers into the caller's span, so it is valid only while that storage lives and
// stays unchanged; null means no such index.
const gpu::GpuDetail* find_detail(std::span<const gpu::GpuDetail> details, std::uint32_t index) {
    auto it = std::find_if(details.begin(), details.end(), [&](const auto& d) { return d.index == index; });
    return it == details.end() ? nullptr : &*it;
}

// JSON has no NaN or infinity, so such a rate is written as null. Together with result_json a rate
// has three forms: member absent, null, or a number.
bj::value rate(double gbps) { return std::isfinite(gbps) ? bj::value(gbps) : bj::value(nullptr); }

bj::object result_json(const gpu::PcieProbeResult& r, const std::set<std::uint32_t>& loaded) {
    bj::object o;
    o["gpu"] = r.gpu_index;
    if (r.h2d_gbps) o["h2d_gbps"] = rate(*r.h2d_gbps);
    if (r.d2h_gbps) o["d2h_gbps"] = rate(*r.d2h_gbps);
    if (r.link) {
        o["link_gen_under_load"] = r.link->generation;
        o["link_width_under_load"] = r.link->width;
    }
    // Written only when true; a GPU that was not loaded has no such member.
    if (loaded.contains(r.gpu_index)) o["under_load"] = true;
    if (r.error) o["error"] = *r.error;
    return o;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> payload_gpu_ids(const bj::value& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.get_object().find("gpuIds");
    if (it == payload.get_object().end() || !it->value().is_array()) return std::nullopt;
    std::vector<std::uint32_t> ids;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    for (const bj::value& v : it->value().get_array()) {
        // Boost.JSON may hold an integer as int64 or uint64, so both kinds are tested. For [0, -1,
        // 4294967296, 2.0, 3] the result is {0, 3}: negative, past 32 bits and double are dropped.
        if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= kMax)
            ids.push_back(static_cast<std::uint32_t>(v.get_int64()));
        else if (v.is_uint64() && v.get_uint64() <= kMax)
            ids.push_back(static_cast<std::uint32_t>(v.get_uint64()));
    }
    // May be empty, which is not the same as none: pcie_bandwidth falls back to every GPU only for
    // none.
    return ids;
}

std::set<std::uint32_t> pcie_select_probe_gpus(std::span<const gpu::GpuDetail> details,
                                               std::span<const std::uint32_t> requested) {
    std::set<std::uint32_t> loaded;
    // The limit is exclusive: 1024 in use is not loaded, 1025 is. An index without a detail record
    // is passed over, and repeats collapse in the set.
    for (auto index : requested)
        if (const auto* d = find_detail(details, index); d != nullptr && d->vram_used > kLoadedVramMib)
            loaded.insert(index);
    return loaded;
}

std::vector<gpu::PcieProbeTarget> probe_targets(std::span<const gpu::GpuDetail> details,
                                                std::span<const std::uint32_t> requested) {
    // Unlike the loaded set, this list keeps repeats, so an index requested twice becomes two
    // targets.
    std::vector<gpu::PcieProbeTarget> targets;
    for (auto index : requested)
        if (const auto* d = find_detail(details, index)) targets.push_back({index, d->pci_bus_id});
    return targets;
}

asio::awaitable<std::expected<std::vector<gpu::PcieProbeResult>, std::string>> pcie_measure_bandwidth(
    gpu::PcieBandwidthProbe probe, std::shared_ptr<const gpu::GpuBackend> backend,
    std::vector<gpu::PcieProbeTarget> targets) {
    // The job takes ownership of all three, so nothing it uses on the pool thread belongs to the
    // coroutine's frame.
    auto job = [probe = std::move(probe), backend = std::move(backend), targets = std::move(targets)] {
        return probe(targets, backend);
    };
    auto measuring = rt::spawn_blocking(std::move(job));
    auto measured = co_await std::move(measuring);
    // Covers a failure of the job as a whole; a single GPU's problem arrives inside its result's
    // error field.
    if (!measured)
        co_return std::unexpected(fmt::format("bandwidth measurement task failed: {}", measured.error().message));
    co_return std::move(*measured);
}

bj::object bandwidth_json(std::span<const gpu::PcieProbeResult> results, std::span<const gpu::PcieProbeTarget> targets,
                          const std::set<std::uint32_t>& loaded) {
    bj::array items;
    items.reserve(results.size());
    for (const auto& r : results) items.push_back(result_json(r, loaded));
    // Judged by the targets, not the results, so a loaded GPU counts even if the probe returned
    // nothing for it. With no targets this is true.
    const bool isolated =
        std::none_of(targets.begin(), targets.end(), [&](const auto& t) { return loaded.contains(t.gpu_index); });
    bj::object o;
    o["image"] = kProbeImage;
    o["results"] = std::move(items);
    o["isolated"] = isolated;
    const bool measured = std::any_of(results.begin(), results.end(),
                                      [](const auto& r) { return r.h2d_gbps.has_value() || r.d2h_gbps.has_value(); });
    // The reply gets a top-level error only if no result has a rate in either direction. It is
    // then the first error found in result order, or the general text when none carries one.
    if (!measured) {
        auto failed = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.error.has_value(); });
        o["error"] = failed != results.end() ? *failed->error : std::string(kNoMeasurement);
    }
    return o;
}

bj::object bandwidth_failure_json(std::string error) {
    // "results" is present but empty, and "isolated" is left out, unlike in the reply of
    // bandwidth_json.
    bj::object o;
    o["image"] = "";
    o["results"] = bj::array();
    o["error"] = std::move(error);
    return o;
}

asio::awaitable<bj::value> pcie_bandwidth(std::shared_ptr<const gpu::GpuBackend> gpu, gpu::PcieBandwidthProbe probe,
                                          bj::value payload) {
    auto sweep = [gpu] { return gpu->details(); };
    auto sweeping = rt::spawn_blocking(std::move(sweep));
    auto swept = co_await std::move(sweeping);
    // Two layers can fail: the pool job itself, or details() inside it. The outer one must be
    // tested first, because the inner result exists only if the job finished.
    if (!swept || !*swept) {
        const std::string cause = swept ? swept->error() : swept.error().message;
        co_return bandwidth_failure_json(fmt::format("GPU telemetry unavailable, cannot measure bandwidth: {}", cause));
    }
    // Refers into swept, which lives in the coroutine frame and so outlasts the co_await below.
    const std::vector<gpu::GpuDetail>& details = **swept;

    std::vector<std::uint32_t> requested;
    if (auto ids = payload_gpu_ids(payload))
        requested = std::move(*ids);
    else
        for (const auto& d : details) requested.push_back(d.index);

    const auto loaded = pcie_select_probe_gpus(details, requested);
    auto targets = probe_targets(details, requested);
    // The targets are copied, not moved, because bandwidth_json needs them after the probe has
    // run.
    auto measuring = pcie_measure_bandwidth(std::move(probe), gpu, targets);
    auto results = co_await std::move(measuring);
    if (!results) co_return bandwidth_failure_json(std::move(results.error()));
    co_return bandwidth_json(*results, targets, loaded);
}

}  // namespace corvane::pcie
