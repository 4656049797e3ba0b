// One GPU's validation session: its primary context, the JIT-loaded
// validation kernels and the buffers sized from the free VRAM, with the two
// operations a torture test or burn-in runs: a memory pass and a timed burn.
//
// A device is used by the one thread that opened it, for its whole life: the
// context is current on that thread only. Destroying it frees every buffer,
// unloads the module and releases the context.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/cuda_driver.h"
#include "rt/clock.h"

namespace corvane::gpu {

inline constexpr std::uint32_t kBurnThreadsPerBlock = 256;
inline constexpr std::uint32_t kBurnItersStart = 256;
inline constexpr std::uint32_t kBurnItersMax = 0x400000;
inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kVramReserve = 512 * kMiB;
inline constexpr std::uint64_t kMinChunk = 64 * kMiB;
inline constexpr std::uint64_t kMaxChunk = 1024 * kMiB;

// What a run needs of a device; the torture and burn-in logic is tested
// against stand-ins of this.
class ValidationDevice {
public:
    virtual ~ValidationDevice() = default;
    // Sum of the test buffers (0 in compute-only mode).
    virtual std::uint64_t tested_bytes() const = 0;
    // Fills every buffer, checks it, and returns the number of bad words.
    // Blocking.
    virtual std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode, std::uint32_t pattern) = 0;
    // Runs the burn kernel back to back for `duration`. Blocking.
    virtual std::expected<void, std::string> burn(rt::Clock::duration duration) = 0;
};

struct DeviceChunk {
    cuda::CUdeviceptr address = 0;
    std::uint64_t bytes = 0;
};

class CudaValidationDevice final : public ValidationDevice {
public:
    // Blocking: finds the GPU by its "GPU-..." UUID (ASCII case ignored),
    // loads the kernels and allocates the buffers.
    static std::expected<std::unique_ptr<CudaValidationDevice>, std::string> open(const cuda::CudaValidationApi& api,
                                                                                  std::string_view uuid,
                                                                                  bool compute_only,
                                                                                  const rt::Clock& clock);
    ~CudaValidationDevice() override;
    CudaValidationDevice(const CudaValidationDevice&) = delete;
    CudaValidationDevice& operator=(const CudaValidationDevice&) = delete;

    std::uint64_t tested_bytes() const override;
    std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode, std::uint32_t pattern) override;
    std::expected<void, std::string> burn(rt::Clock::duration duration) override;

    // Read-only views for the GPU-host acceptance program.
    const cuda::CudaValidationApi& api() const { return api_; }
    cuda::CUfunction fill_kernel() const { return fill_; }
    cuda::CUfunction check_kernel() const { return check_; }
    cuda::CUfunction burn_kernel() const { return burn_; }
    const std::vector<DeviceChunk>& chunks() const { return chunks_; }
    cuda::CUdeviceptr errors_counter() const { return errors_; }
    cuda::CUdeviceptr burn_out() const { return burn_out_; }
    std::uint32_t sm_count() const { return sm_count_; }
    std::uint32_t burn_blocks() const { return burn_blocks_; }
    std::uint32_t burn_iters() const { return burn_iters_; }

private:
    CudaValidationDevice(const cuda::CudaValidationApi& api, const rt::Clock& clock) : api_(api), clock_(clock) {}
    std::expected<void, std::string> launch(cuda::CUfunction kernel, std::uint32_t grid, void** params);
    std::expected<void, std::string> size_memory();

    const cuda::CudaValidationApi& api_;
    const rt::Clock& clock_;
    cuda::CUdevice device_ = 0;
    bool ctx_retained_ = false;
    cuda::CUmodule module_ = nullptr;
    cuda::CUfunction fill_ = nullptr;
    cuda::CUfunction check_ = nullptr;
    cuda::CUfunction burn_ = nullptr;
    std::vector<DeviceChunk> chunks_;
    cuda::CUdeviceptr errors_ = 0;
    cuda::CUdeviceptr burn_out_ = 0;
    std::uint32_t sm_count_ = 1;
    std::uint32_t burn_blocks_ = 8;
    std::uint32_t burn_iters_ = kBurnItersStart;
};

// Opens a device through `slot`'s table; a stored load error is returned as is.
std::expected<std::unique_ptr<CudaValidationDevice>, std::string> open_cuda_device_blocking(
    cuda::CudaValidationSlot& slot, std::string_view uuid, bool compute_only, const rt::Clock& clock);

// The "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" text of 16 UUID bytes.
std::string render_gpu_uuid(const cuda::CUuuid& uuid);

}  // namespace corvane::gpu
