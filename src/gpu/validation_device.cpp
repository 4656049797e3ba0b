/*
 * Tests a GPU through the CUDA driver with three kernels: one fills memory, one checks it and one
 * burns compute time. CudaValidationDevice::open finds the device by UUID, retains its primary
 * context, loads the kernels and allocates the buffers, recording each acquisition in a member so
 * that the destructor can undo even a partial open. memory_pass and burn then launch the kernels
 * and wait for them. Only open makes the context current, which CUDA tracks per thread, so the
 * later calls rely on it being current on their own thread.
 */
#include "gpu/validation_device.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "gpu/validation_kernels.h"

namespace corvane::gpu {

using namespace cuda;

namespace {

constexpr std::size_t kJitLogBytes = 4096;
// Blocks launched per multiprocessor: a GPU with 80 of them gets 1,280 blocks for fill and check
// and 640 for burn.
constexpr std::uint32_t kFillBlocksPerSm = 16;
constexpr std::uint32_t kBurnBlocksPerSm = 8;
// Compute-only sessions keep their buffers small: burn_out at 1 KiB per block
// must stay below 256 MiB.
constexpr std::uint64_t kComputeOnlyBurnBlocksLimit = 262'144;
// A multiprocessor count beyond any real GPU is driver garbage; capping it
// keeps the grid sizes inside 32 bits (the buffers then fail to allocate).
constexpr std::uint32_t kMaxSmCount = 1u << 26;

// Removes the unused NUL tail by length, so a log that fills the whole buffer without a terminator
// is still read within bounds. The lossy conversion copes with a character cut off at the end.
std::string jit_log(const std::array<char, kJitLogBytes>& buffer) {
    std::string_view log(buffer.data(), buffer.size());
    while (!log.empty() && log.back() == '\0') log.remove_suffix(1);
    const std::string lossy = text::utf8_lossy(log);
    return std::string(text::trim(lossy));
}

}  // namespace

std::string render_gpu_uuid(const CUuuid& uuid) {
    std::string h;
    h.reserve(32);
    // The cast keeps bytes above 0x7f positive where plain char is signed, so each of the 16 bytes
    // gives exactly two digits and the fixed offsets below hold.
    for (char c : uuid.bytes) h += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return fmt::format("GPU-{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20, 12));
}

std::expected<std::unique_ptr<CudaValidationDevice>, std::string> CudaValidationDevice::open(
    const CudaValidationApi& api, std::string_view uuid, bool compute_only, const rt::Clock& clock) {
    int count = 0;
    if (auto ok = api.check("cuDeviceGetCount", api.device_get_count(&count)); !ok)
        return std::unexpected(std::move(ok.error()));

    std::optional<CUdevice> found;
    // Stops at the first match. A device that cannot be queried is skipped, so it does not prevent
    // finding another one.
    for (int ordinal = 0; ordinal < count && !found; ++ordinal) {
        CUdevice handle = 0;
        CUuuid id{};
        if (api.device_get(&handle, ordinal) != kCudaSuccess) continue;
        if (api.device_get_uuid(&id, handle) != kCudaSuccess) continue;
        if (text::iequals_ascii(render_gpu_uuid(id), uuid)) found = handle;
    }
    if (!found) return std::unexpected(fmt::format("no CUDA device matches {}", uuid));

    // From here every early return destroys `device`, which gives back what
    // the open had acquired so far.
    std::unique_ptr<CudaValidationDevice> device(new CudaValidationDevice(api, clock));
    device->device_ = *found;
    CUcontext ctx = nullptr;
    if (auto ok = api.check("cuDevicePrimaryCtxRetain", api.primary_ctx_retain(&ctx, *found)); !ok)
        return std::unexpected(std::move(ok.error()));
    // Set only after the retain succeeded, so the destructor never releases a reference that was
    // not taken. device_ is stored earlier because that release needs it.
    device->ctx_retained_ = true;
    if (auto ok = api.check("cuCtxSetCurrent", api.ctx_set_current(ctx)); !ok)
        return std::unexpected(std::move(ok.error()));

    // The kernels need no stack, printf or device heap to speak of.
    api.ctx_set_limit(kLimitStackSize, 256);
    // The results of these limit calls are ignored: if one is refused, the open carries on.
    api.ctx_set_limit(kLimitPrintfFifoSize, 4096);
    api.ctx_set_limit(kLimitMallocHeapSize, 4096);

    std::array<char, kJitLogBytes> log{};
    std::array<CUjit_option, 2> options{kJitErrorLogBuffer, kJitErrorLogBufferSizeBytes};
    // The driver takes option values as void pointers: the first is the real buffer address, the
    // second is the size itself carried in a pointer.
    std::array<void*, 2> values{log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(kJitLogBytes))};
    if (auto ok = api.check("cuModuleLoadDataEx", api.module_load_data_ex(&device->module_, kValidationPtx,
                                                                          static_cast<unsigned>(options.size()),
                                                                          options.data(), values.data()));
        !ok) {
        // Reset so that the destructor does not unload whatever a failed load may have left here.
        // The failed allocations below reset their members for the same reason.
        device->module_ = nullptr;
        return std::unexpected(fmt::format("{}: {}", ok.error(), jit_log(log)));
    }
    const std::array<std::pair<CUfunction*, const char*>, 3> kernels{
        {{&device->fill_, "crvn_fill"}, {&device->check_, "crvn_check"}, {&device->burn_, "crvn_burn"}}};
    for (const auto& [slot, name] : kernels)
        if (auto ok = api.check("cuModuleGetFunction", api.module_get_function(slot, device->module_, name)); !ok)
            return std::unexpected(std::move(ok.error()));

    int sms = 0;
    if (auto ok =
            api.check("cuDeviceGetAttribute", api.device_get_attribute(&sms, kAttributeMultiprocessorCount, *found));
        !ok)
        return std::unexpected(std::move(ok.error()));
    // A count below 1 becomes 1, so no launch has an empty grid. At the upper cap, 2^26 x 16 fill
    // blocks make 2^30, which still fits 32 bits.
    device->sm_count_ = std::clamp<std::uint32_t>(sms < 1 ? 1u : static_cast<std::uint32_t>(sms), 1u, kMaxSmCount);
    device->burn_blocks_ = device->sm_count_ * kBurnBlocksPerSm;
    // With 8 blocks per multiprocessor, the limit is reached at 32,768 multiprocessors.
    if (compute_only && device->burn_blocks_ >= kComputeOnlyBurnBlocksLimit)
        return std::unexpected(std::string("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"));

    // Widened before multiplying, since the capped block count at 1 KiB each would overflow 32
    // bits. 640 blocks need 640 KiB.
    const std::uint64_t burn_bytes = std::uint64_t{device->burn_blocks_} * kBurnThreadsPerBlock * sizeof(float);
    if (auto ok = api.check("cuMemAlloc", api.mem_alloc(&device->burn_out_, burn_bytes)); !ok) {
        device->burn_out_ = 0;
        return std::unexpected(std::move(ok.error()));
    }
    // Room for one 64-bit mismatch counter, which memory_pass clears, hands to the kernels and
    // reads back.
    if (auto ok = api.check("cuMemAlloc", api.mem_alloc(&device->errors_, 8)); !ok) {
        device->errors_ = 0;
        return std::unexpected(std::move(ok.error()));
    }
    // Comes last so that the free memory it reads already excludes the two buffers above; taking
    // the chunks first could leave no room for them.
    if (!compute_only)
        if (auto sized = device->size_memory(); !sized) return std::unexpected(std::move(sized.error()));
    return device;
}

// Claims free VRAM greedily, starting at the largest chunk size and halving it whenever an
// allocation fails. The size never grows back, so the loop ends when less than kMinChunk is left
// or the smallest size fails.
std::expected<void, std::string> CudaValidationDevice::size_memory() {
    std::size_t free_bytes = 0, total_bytes = 0;
    if (auto ok = api_.check("cuMemGetInfo", api_.mem_get_info(&free_bytes, &total_bytes)); !ok) return ok;
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // value.
    std::uint64_t usable = free_bytes > kVramReserve ? free_bytes - kVramReserve : 0;
    if (usable < kMinChunk)
        return std::unexpected(fmt::format("only {} MiB of VRAM free — too little to test", free_bytes / kMiB));
    usable -= usable % kMiB;
    std::uint64_t chunk = kMaxChunk;
    std::optional<std::string> failure;
    while (usable >= kMinChunk) {
        // A failed request may need a smaller `chunk` before it changes: with 700 MiB usable and a
        // chunk of 1024 MiB, a failed 700 is followed by 512.
        const std::uint64_t size = std::min(usable, chunk);
        CUdeviceptr address = 0;
        auto ok = api_.check("cuMemAlloc", api_.mem_alloc(&address, size));
        if (ok) {
            chunks_.push_back({address, size});
            usable -= size;
            continue;
        }
        if (chunk > kMinChunk) {
            chunk /= 2;
            continue;
        }
        failure = std::move(ok.error());
        break;
    }
    // Running out partway is not an error as long as one chunk was obtained; the test then covers
    // less memory, and tested_bytes shows how much.
    if (failure && chunks_.empty()) return std::unexpected(std::move(*failure));
    return {};
}

// Buffers and module belong to the context, so they go before its release. A zero address or null
// module means that step was never completed.
CudaValidationDevice::~CudaValidationDevice() {
    for (const auto& chunk : chunks_) api_.mem_free(chunk.address);
    if (errors_) api_.mem_free(errors_);
    if (burn_out_) api_.mem_free(burn_out_);
    if (module_) api_.module_unload(module_);
    if (ctx_retained_) api_.primary_ctx_release(device_);
}

std::uint64_t CudaValidationDevice::tested_bytes() const {
    std::uint64_t total = 0;
    for (const auto& chunk : chunks_) total += chunk.bytes;
    return total;
}

// Success means only that the kernel was queued; a fault while it runs surfaces at a later
// synchronise. The driver copies the parameters during the call, so callers may pass the addresses
// of locals.
std::expected<void, std::string> CudaValidationDevice::launch(CUfunction kernel, std::uint32_t grid, void** params) {
    return api_.check("cuLaunchKernel",
                      api_.launch_kernel(kernel, grid, 1, 1, kBurnThreadsPerBlock, 1, 1, 0, nullptr, params, nullptr));
}

// Returns the number of mismatches counted in this pass. Without chunks, as in a compute-only
// session, it launches nothing and returns 0.
std::expected<std::uint64_t, std::string> CudaValidationDevice::memory_pass(std::uint32_t mode, std::uint32_t pattern) {
    if (auto ok = api_.check("cuMemsetD32", api_.memset_d32(errors_, 0, 2)); !ok)
        return std::unexpected(std::move(ok.error()));
    const std::uint32_t grid = sm_count_ * kFillBlocksPerSm;
    // Every chunk is filled before the first is checked, so a write that lands in another chunk
    // can still show up. Both kernels use the default stream, which runs them in launch order, so
    // no wait is needed in between.
    for (CUfunction kernel : {fill_, check_}) {
        // Restarts for each kernel, so that fill and check get the same base for the same chunk.
        // It counts 32-bit words: after a first chunk of 1 MiB, the second starts at 262,144.
        std::uint64_t base = 0;
        for (const auto& chunk : chunks_) {
            CUdeviceptr buf = chunk.address;
            std::uint64_t n = chunk.bytes / 4;
            CUdeviceptr errors = errors_;
            void* params[] = {&buf, &n, &base, &pattern, &mode, &errors};
            if (auto ok = launch(kernel, grid, params); !ok) return std::unexpected(std::move(ok.error()));
            base += n;
        }
    }
    if (auto ok = api_.check("cuCtxSynchronize", api_.ctx_synchronize()); !ok)
        return std::unexpected(std::move(ok.error()));
    std::uint64_t mismatches = 0;
    if (auto ok = api_.check("cuMemcpyDtoH", api_.memcpy_dtoh(&mismatches, errors_, sizeof mismatches)); !ok)
        return std::unexpected(std::move(ok.error()));
    return mismatches;
}

// Time is checked only between launches, so the run can exceed `duration` by up to one launch, and
// a duration of zero launches nothing. The tuned burn_iters_ is kept for the next call.
std::expected<void, std::string> CudaValidationDevice::burn(rt::Clock::duration duration) {
    const auto start = clock_.now();
    while (clock_.now() - start < duration) {
        const auto t0 = clock_.now();
        CUdeviceptr out = burn_out_;
        std::uint32_t iters = burn_iters_;
        void* params[] = {&out, &iters};
        if (auto ok = launch(burn_, burn_blocks_, params); !ok) return ok;
        if (auto ok = api_.check("cuCtxSynchronize", api_.ctx_synchronize()); !ok) return ok;
        const double dt = std::chrono::duration<double>(clock_.now() - t0).count();
        // Each launch aims at 50 ms, changing by at most a factor of 4.
        const double factor = std::clamp(0.05 / std::max(dt, 1e-6), 0.25, 4.0);
        // A launch of 1,000 iterations that took 0.1 s is followed by 500; one that took 0.005 s
        // would ask for ten times as many but gets 4,000. The lower bound of 1 matters because a
        // count of zero could never grow again.
        const double next = std::round(factor * static_cast<double>(burn_iters_));
        burn_iters_ = static_cast<std::uint32_t>(std::clamp(next, 1.0, static_cast<double>(kBurnItersMax)));
    }
    return {};
}

std::expected<std::unique_ptr<CudaValidationDevice>, std::string> open_cuda_device_blocking(CudaValidationSlot& slot,
                                                                                            std::string_view uuid,
                                                                                            bool compute_only,
                                                                                            const rt::Clock& clock) {
    auto api = slot.get();
    // An error from the slot is passed on unchanged, before any device is looked up.
    if (!api) return std::unexpected(std::move(api.error()));
    return CudaValidationDevice::open(**api, uuid, compute_only, clock);
}

}  // namespace corvane::gpu
