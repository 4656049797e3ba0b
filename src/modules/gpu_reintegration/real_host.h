// The node's ReintegrationHost: the GPU backend for processes, temperatures,
// ECC and the driver version; the Xid journal; the container registry; the
// CUDA device session; and the session's clock.
#pragma once

#include <memory>

#include "gpu/cuda_driver.h"
#include "gpu/gpu_backend.h"
#include "modules/engines/container_registry.h"
#include "modules/gpu_reintegration/host.h"
#include "rt/clock.h"

namespace corvane::gpu_reintegration {

inline constexpr std::string_view kMarkerPrefix = "crvn-reintegration-";

struct RealHostEnv {
    std::shared_ptr<const gpu::GpuBackend> gpu;
    rt::Clock* clock = &rt::system_clock();
    engines::GuardedContainerRegistry* registry = &engines::container_registry();
    cuda::CudaValidationSlot* cuda = &cuda::cuda_validation_state();
};

std::shared_ptr<ReintegrationHost> make_real_host(RealHostEnv env);

}  // namespace corvane::gpu_reintegration
