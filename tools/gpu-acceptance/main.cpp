// corvane-gpu-acceptance [GPU-uuid]: runs the validation kernels on a real
// GPU and compares what they compute with the host's reference, which the
// worker's own tests cannot do (they run against a software stand-in for the
// driver). Run by hand, as root, on a GPU host. Exit status 0 only when every
// comparison passes.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/cuda_driver.h"
#include "gpu/nvidia_backend.h"
#include "gpu/pcie_bandwidth_probe.h"
#include "gpu/validation_device.h"

namespace {

using namespace corvane;
using namespace corvane::cuda;

int failures = 0;

void check(bool ok, const std::string& what) {
    fmt::print("{} {}\n", ok ? "PASS" : "FAIL", what);
    if (!ok) ++failures;
}

std::uint32_t expected_word(std::uint64_t g, std::uint32_t pattern, std::uint32_t mode) {
    if (mode == 0) return pattern;
    const auto lo = static_cast<std::uint32_t>(g);
    const auto hi = static_cast<std::uint32_t>(g >> 32);
    return lo ^ (hi * 0x9E3779B9u) ^ pattern;
}

// The burn kernel's result for thread t, computed the way the PTX does:
// fused multiply-adds in the chains, separately rounded adds around them
// (this file is built with -ffp-contract=off).
float burn_reference(std::uint32_t t, std::uint32_t iters) {
    const float s = static_cast<float>(t) * 0x1p-24f;
    const float offsets[8] = {0.5f, 0.5625f, 0.625f, 0.6875f, 0.75f, 0.8125f, 0.875f, 0.9375f};
    float x[8];
    for (int k = 0; k < 8; ++k) x[k] = s + offsets[k];
    float a, b;
    const std::uint32_t a_bits = 0x3F7FFFFE, b_bits = 0x33D6BF95;
    std::memcpy(&a, &a_bits, 4);
    std::memcpy(&b, &b_bits, 4);
    for (std::uint32_t i = 0; i < iters; ++i)
        for (int round = 0; round < 4; ++round)
            for (int k = 0; k < 8; ++k) x[k] = std::fmaf(x[k], a, b);
    return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

bool ok(const std::expected<void, std::string>& r, const char* what) {
    if (!r) fmt::print("FAIL {}: {}\n", what, r.error());
    if (!r) ++failures;
    return r.has_value();
}

std::string first_gpu(const CudaValidationApi& api) {
    int count = 0;
    if (api.device_get_count(&count) != kCudaSuccess || count < 1) return {};
    CUdevice dev = 0;
    CUuuid id{};
    if (api.device_get(&dev, 0) != kCudaSuccess || api.device_get_uuid(&id, dev) != kCudaSuccess) return {};
    return gpu::render_gpu_uuid(id);
}

bool driver_loaded() {
    void* h = ::dlopen(std::string(kDriverLibrary).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

// Two bandwidth probe runs before anything else loads the driver: each run
// opens and closes the library itself, so the second open, and the
// validation slot's load after them, start from an unloaded driver.
void probe_before_validation(const gpu::GpuBackend& nvml, const std::string& uuid) {
    std::string bus;
    if (auto inventory = nvml.gpu_inventory())
        for (const auto& e : *inventory)
            if (e.pci_bus_id && (uuid.empty() || (e.gpu_uuid && *e.gpu_uuid == uuid))) {
                bus = *e.pci_bus_id;
                break;
            }
    if (bus.empty()) {
        fmt::print("early probes skipped: NVML does not name the GPU's bus id\n");
        return;
    }
    const bool loaded_before = driver_loaded();
    const gpu::BandwidthTarget targets[] = {{0, bus}};
    for (int run = 1; run <= 2; ++run) {
        auto samples = gpu::measure_bandwidth(targets, nvml, rt::system_clock());
        const std::string error =
            !samples ? samples.error() : samples->front().error.value_or(std::string());
        check(error.empty(), fmt::format("early probe {} on {}{}", run, bus, error.empty() ? "" : ": " + error));
        if (!loaded_before) check(!driver_loaded(), fmt::format("early probe {} unloads the driver", run));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) fmt::print("note: not running as root; NVML process lists may be empty\n");
    auto nvml = gpu::make_nvidia_gpu_backend_blocking();
    probe_before_validation(*nvml, argc > 1 ? argv[1] : "");
    auto api = cuda_validation_api();
    if (!api) {
        fmt::print("FAIL driver: {}\n", api.error());
        return 1;
    }
    const std::string uuid = argc > 1 ? argv[1] : first_gpu(**api);
    if (uuid.empty()) {
        fmt::print("FAIL no CUDA device\n");
        return 1;
    }
    fmt::print("GPU {}\n", uuid);

    auto opened = gpu::CudaValidationDevice::open(**api, uuid, false, rt::system_clock());
    if (!opened) {
        // The JIT log is part of a module-load failure's text.
        fmt::print("FAIL open: {}\n", opened.error());
        return 1;
    }
    auto& device = **opened;
    const auto& a = device.api();
    fmt::print("{} SMs, {} chunk(s), {:.1f} GiB under test\n", device.sm_count(), device.chunks().size(),
               static_cast<double>(device.tested_bytes()) / (1ull << 30));
    if (auto pids = nvml->compute_pids(uuid))
        fmt::print("NVML compute processes while open: {}\n", fmt::join(*pids, ", "));
    else
        fmt::print("NVML compute processes: {}\n", pids.error());

    // Six passes over all memory, nothing read back wrong.
    const std::pair<std::uint32_t, std::uint32_t> passes[] = {{0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA},
                                                              {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF}};
    for (const auto& [mode, pattern] : passes) {
        const auto t0 = std::chrono::steady_clock::now();
        auto bad = device.memory_pass(mode, pattern);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        check(bad && *bad == 0, fmt::format("pass mode {} pattern {:#010x}: {} in {:.2f} s", mode, pattern,
                                            bad ? fmt::format("{} mismatches", *bad) : bad.error(), s));
    }

    // A mode-1 fill of the first chunk read back equals the host formula,
    // once from base 0 and once from base 2^32, where the high half of the
    // word index enters the formula.
    const auto& chunk = device.chunks().front();
    std::uint64_t n = chunk.bytes / 4, base = 0;
    std::uint32_t pattern = 0x0BADF00D, mode = 1;
    CUdeviceptr buf = chunk.address, errors = device.errors_counter();
    const unsigned grid = device.sm_count() * 16;
    void* params[] = {&buf, &n, &base, &pattern, &mode, &errors};
    bool filled = true;
    for (const std::uint64_t fill_base : {std::uint64_t{0}, std::uint64_t{1} << 32}) {
        base = fill_base;
        filled = ok(a.check("cuLaunchKernel", a.launch_kernel(device.fill_kernel(), grid, 1, 1, 256, 1, 1, 0,
                                                                nullptr, params, nullptr)),
                    "fill") &&
                 ok(a.check("cuCtxSynchronize", a.ctx_synchronize()), "sync");
        if (!filled) break;
        std::vector<std::uint32_t> words(1 << 20);
        if (ok(a.check("cuMemcpyDtoH", a.memcpy_dtoh(words.data(), buf, words.size() * 4)), "read back")) {
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < words.size(); ++i)
                wrong += words[i] != expected_word(base + i, pattern, mode);
            check(wrong == 0, fmt::format("mode-1 words from base {:#x} equal the host formula ({} of {} differ)",
                                          base, wrong, words.size()));
        }
    }
    if (filled) {
        // Overwrite k words; the check kernel finds exactly k.
        const std::size_t k = 1000;
        ok(a.check("cuMemsetD32", a.memset_d32(buf + 4096, 0xFFFFFFFFu, k)), "overwrite");
        ok(a.check("cuMemsetD32", a.memset_d32(errors, 0, 2)), "clear counter");
        ok(a.check("cuLaunchKernel",
                   a.launch_kernel(device.check_kernel(), grid, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr)),
           "check");
        ok(a.check("cuCtxSynchronize", a.ctx_synchronize()), "sync");
        std::uint64_t found = 0;
        ok(a.check("cuMemcpyDtoH", a.memcpy_dtoh(&found, errors, 8)), "counter");
        check(found == k, fmt::format("check counts {} overwritten words (expected {})", found, k));
    }

    // A small burn's output equals the host's fmaf chains bit for bit.
    {
        CUdeviceptr out = device.burn_out();
        std::uint32_t iters = 1000;
        void* burn_params[] = {&out, &iters};
        ok(a.check("cuLaunchKernel", a.launch_kernel(device.burn_kernel(), device.burn_blocks(), 1, 1, 256, 1, 1, 0,
                                                     nullptr, burn_params, nullptr)),
           "burn");
        ok(a.check("cuCtxSynchronize", a.ctx_synchronize()), "sync");
        std::vector<float> got(std::size_t{device.burn_blocks()} * 256);
        if (ok(a.check("cuMemcpyDtoH", a.memcpy_dtoh(got.data(), out, got.size() * 4)), "burn read back")) {
            std::size_t wrong = 0;
            for (std::uint32_t t = 0; t < got.size(); ++t) {
                const float want = burn_reference(t, iters);
                wrong += std::memcmp(&got[t], &want, 4) != 0;
            }
            check(wrong == 0,
                  fmt::format("burn output equals the host reference ({} of {} differ)", wrong, got.size()));
        }
    }

    // Launch times of a 2 s burn: each should settle near 50 ms.
    for (int i = 0; i < 3; ++i) {
        const auto iters = device.burn_iters();
        const auto t0 = std::chrono::steady_clock::now();
        auto burned = device.burn(std::chrono::milliseconds(1));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        fmt::print("burn launch with {} iterations: {:.1f} ms{}\n", iters, ms,
                   burned ? "" : " (" + burned.error() + ")");
    }
    auto long_burn = device.burn(std::chrono::seconds(2));
    check(long_burn.has_value(), "2 s burn" + (long_burn ? std::string() : ": " + long_burn.error()));
    fmt::print("burn iterations after 2 s: {}\n", device.burn_iters());
    opened->reset();

    // The bandwidth probe on this GPU, with NVML's link reads.
    std::string bus;
    if (auto inventory = nvml->gpu_inventory())
        for (const auto& e : *inventory)
            if (e.gpu_uuid && *e.gpu_uuid == uuid && e.pci_bus_id) bus = *e.pci_bus_id;
    if (bus.empty()) {
        fmt::print("probe skipped: NVML does not name the GPU's bus id\n");
    } else {
        const gpu::BandwidthTarget targets[] = {{0, bus}};
        auto samples = gpu::measure_bandwidth(targets, *nvml, rt::system_clock());
        if (!samples) {
            fmt::print("FAIL probe: {}\n", samples.error());
            ++failures;
        } else {
            const auto& s = samples->front();
            fmt::print("probe {}: h2d {} GB/s, d2h {} GB/s, link {}{}\n", bus, s.h2d_gbps.value_or(0),
                       s.d2h_gbps.value_or(0),
                       s.link ? fmt::format("gen {} x{}", s.link->generation, s.link->width) : "unknown",
                       s.error ? " error: " + *s.error : "");
            check(!s.error, "bandwidth probe");
        }
    }

    fmt::print("{}\n", failures == 0 ? "all comparisons passed" : fmt::format("{} comparison(s) failed", failures));
    return failures == 0 ? 0 : 1;
}
