/*
 * Measures how fast GPUs copy over PCIe in each direction. measure_bandwidth loads the CUDA
 * driver, lists its devices by normalised bus id and passes each matched target to measure_target,
 * which sets up a context and two buffers and runs measure_direction once per direction. Both
 * directions feed the same LinkSeen, which keeps the best link state read. A failure before the
 * device list exists ends the whole run, while a later one is stored in the sample of its target.
 * The last two functions adapt this to the probe type that callers hold.
 */
#include "gpu/pcie_bandwidth_probe.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::gpu {

using namespace cuda;

// Splits the id at its colons, adjusts only the first part and joins the parts again, so
// "1:02:00.0" becomes "0001:02:00.0". The parts are views into `lower`, which therefore has to
// outlive them.
std::string normalize_bus_id(std::string_view bus_id) {
    const std::string lower = text::to_lower_ascii(text::trim(bus_id));
    std::vector<std::string_view> parts;
    std::string_view rest = lower;
    for (;;) {
        const auto colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // With fewer than three parts there is no domain to adjust: "01:00.0" comes back as it is and
    // does not equal "0000:01:00.0". Empty input gives one empty part and also returns here.
    if (parts.size() < 3) return lower;
    std::string_view domain = parts[0];
    if (domain.size() > 4) domain.remove_prefix(domain.size() - 4);
    // The domain has at most four characters after the cut above, so this subtraction cannot wrap.
    std::string out(4 - domain.size(), '0');
    out += domain;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        out += ':';
        out += parts[i];
    }
    return out;
}

double round_rate(double gbps) { return std::round(gbps * 10.0) / 10.0; }

namespace {

struct ProbeDevice {
    std::string bus_id;  // normalised
    CUdevice handle = 0;
};

// Keeps the highest generation and the highest width seen, each on its own: readings of generation
// 4 width 8 and generation 3 width 16 give 4 and 16. `max` stays empty until a reading succeeds.
struct LinkSeen {
    std::optional<PcieLinkUnderLoad> max;
    void add(const std::optional<gpu::PcieLink>& link) {
        if (!link) return;
        if (!max) max.emplace();
        max->generation = std::max(max->generation, link->generation);
        max->width = std::max(max->width, link->width);
    }
};

// One direction: warm-ups with link reads, then 20 timed copies.
template <typename Copy>
std::expected<double, std::string> measure_direction(const CudaProbeApi& api, const Copy& copy,
                                                     const gpu::GpuBackend& backend, std::uint32_t index,
                                                     const rt::Clock& clock, LinkSeen& link) {
    // The link is read between warm-up copies because an idle link may drop to a lower generation,
    // and because reads inside the timed loop would add to the measured time.
    for (int i = 0; i < kWarmupCopies; ++i) {
        if (auto ok = cu_check("warmup memcpy", copy()); !ok) return std::unexpected(std::move(ok.error()));
        link.add(backend.pcie_link(index));
    }
    // Waits for outstanding work in the context, so that none of the warm-up is charged to the
    // timed copies.
    if (auto ok = cu_check("cuCtxSynchronize", api.ctx_synchronize()); !ok)
        return std::unexpected(std::move(ok.error()));
    const auto start = clock.now();
    for (int i = 0; i < kTimedCopies; ++i)
        if (auto ok = cu_check("timed memcpy", copy()); !ok) return std::unexpected(std::move(ok.error()));
    // The clock may be read only once the copies are complete; without this wait, work still
    // pending would make the rate too high.
    if (auto ok = cu_check("cuCtxSynchronize", api.ctx_synchronize()); !ok)
        return std::unexpected(std::move(ok.error()));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start).count();
    const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    // Protects the division below: a clock that stood still or went backwards gives an error
    // instead of an infinite or negative rate.
    if (!(seconds > 0)) return std::unexpected(std::string("non-positive elapsed time"));
    // Decimal gigabytes: 20 copies of 268,435,456 bytes are about 5.369 GB, so 0.25 s gives 21.47,
    // rounded to 21.5 GB per second.
    const double total_gb = static_cast<double>(kTimedCopies) * static_cast<double>(kTransferBytes) / 1e9;
    return round_rate(total_gb / seconds);
}

// Each nested level acquires one thing and releases it at the end of its own branch, so release
// runs in reverse order. After the context is retained, failures are kept in `error` instead of
// returned, so that control still reaches the releases.
BandwidthSample measure_target(const CudaProbeApi& api, const ProbeDevice& device, std::uint32_t index,
                               const gpu::GpuBackend& backend, const rt::Clock& clock) {
    BandwidthSample sample{.gpu_index = index};
    CUcontext ctx = nullptr;
    // A failed retain took no reference, so this is the one failure that may return without the
    // release below.
    if (auto ok = cu_check("cuDevicePrimaryCtxRetain", api.primary_ctx_retain(&ctx, device.handle)); !ok) {
        sample.error = std::move(ok.error());
        return sample;
    }
    LinkSeen link;
    std::optional<std::string> error;
    std::optional<double> h2d, d2h;
    if (auto ok = cu_check("cuCtxSetCurrent", api.ctx_set_current(ctx)); !ok) {
        error = std::move(ok.error());
    } else {
        CUdeviceptr dev_buf = 0;
        if (auto ok = cu_check("cuMemAlloc", api.mem_alloc(&dev_buf, kTransferBytes)); !ok) {
            error = std::move(ok.error());
        } else {
            // Page-locked host memory lets the GPU transfer directly; ordinary pageable memory
            // would go through a staging copy and lower the rate.
            void* host_buf = nullptr;
            if (const CUresult r = api.mem_alloc_host(&host_buf, kTransferBytes); r != kCudaSuccess) {
                error = fmt::format("cuMemAllocHost failed (CUresult {})", r);
            } else {
                auto to_device = [&] { return api.memcpy_htod(dev_buf, host_buf, kTransferBytes); };
                auto to_host = [&] { return api.memcpy_dtoh(host_buf, dev_buf, kTransferBytes); };
                auto up = measure_direction(api, to_device, backend, index, clock, link);
                auto down = measure_direction(api, to_host, backend, index, clock, link);
                // The rates are published only as a pair. If the upload gives 21.5 and the
                // download fails, both stay empty and the download's error is reported; if both
                // fail, the upload's error wins. Link readings are kept either way.
                if (up && down) {
                    h2d = *up;
                    d2h = *down;
                } else {
                    error = !up ? std::move(up.error()) : std::move(down.error());
                }
                api.mem_free_host(host_buf);
            }
            api.mem_free(dev_buf);
        }
    }
    api.primary_ctx_release(device.handle);
    sample.h2d_gbps = h2d;
    sample.d2h_gbps = d2h;
    sample.link = link.max;
    sample.error = std::move(error);
    return sample;
}

}  // namespace

std::expected<std::vector<BandwidthSample>, std::string> measure_bandwidth(std::span<const BandwidthTarget> targets,
                                                                           const gpu::GpuBackend& backend,
                                                                           const rt::Clock& clock,
                                                                           const std::string& library_path) {
    // `opened` holds the API that `api` refers to, so it has to stay alive until the last target
    // is measured.
    auto opened = CudaProbeApi::open(library_path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const CudaProbeApi& api = *opened;
    if (const CUresult r = api.init(0); r != kCudaSuccess)
        return std::unexpected(fmt::format("cuInit failed (CUresult {})", r));
    int count = 0;
    if (api.device_get_count(&count) != kCudaSuccess) return std::unexpected(std::string("cuDeviceGetCount failed"));

    // A device whose handle or bus id cannot be read is left out instead of ending the run. A
    // target that names it then gets the "no CUDA device matches" error.
    std::vector<ProbeDevice> devices;
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        CUdevice handle = 0;
        if (api.device_get(&handle, ordinal) != kCudaSuccess) continue;
        char buffer[32] = {};
        if (api.device_get_pci_bus_id(buffer, sizeof buffer, handle) != kCudaSuccess) continue;
        // The driver may fill the buffer without a NUL: read no further.
        const std::string_view id(buffer, ::strnlen(buffer, sizeof buffer));
        if (!text::is_valid_utf8(id)) continue;
        devices.push_back({normalize_bus_id(id), handle});
    }

    std::vector<BandwidthSample> samples;
    samples.reserve(targets.size());
    for (const auto& target : targets) {
        const std::string wanted = normalize_bus_id(target.pci_bus_id);
        auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.bus_id == wanted; });
        if (found == devices.end()) {
            // An unmatched target still gets a sample, which keeps the results in step with the
            // targets.
            samples.push_back({.gpu_index = target.gpu_index,
                               .error = fmt::format("no CUDA device matches PCI {}", target.pci_bus_id)});
            continue;
        }
        samples.push_back(measure_target(api, *found, target.gpu_index, backend, clock));
    }
    return samples;
}

std::vector<PcieProbeResult> cuda_pcie_bandwidth_probe(std::span<const PcieProbeTarget> targets,
                                                       std::shared_ptr<const gpu::GpuBackend> backend,
                                                       const std::string& library_path) {
    auto measured = measure_bandwidth(targets, *backend, rt::system_clock(), library_path);
    // BandwidthSample and PcieProbeResult are the same type, so the samples move out without
    // conversion.
    if (measured) return std::move(*measured);
    std::vector<PcieProbeResult> results;
    results.reserve(targets.size());
    for (const auto& target : targets) results.push_back({.gpu_index = target.gpu_index, .error = measured.error()});
    return results;
}

PcieBandwidthProbe cuda_bandwidth_probe(std::string library_path) {
    // The closure owns its copy of the path, so the probe can outlive the argument and be called
    // repeatedly.
    return [library_path = std::move(library_path)](std::span<const PcieProbeTarget> targets,
                                                    std::shared_ptr<const gpu::GpuBackend> backend) {
        return cuda_pcie_bandwidth_probe(targets, std::move(backend), library_path);
    };
}

}  // namespace corvane::gpu
