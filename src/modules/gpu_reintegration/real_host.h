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

namespace corvane::reintegration {

inline constexpr std::string_view kMarkerPrefix = "crvn-reintegration-";

struct RealHostEnv {
    std::shared_ptr<const monitor::GpuBackend> gpu;
    rt::Clock* clock = &rt::system_clock();
    docker::GuardedContainerRegistry* registry = &docker::container_registry_init_once();
    cuda::CudaValidationSlot* cuda = &cuda::process_validation_slot();
};

std::shared_ptr<ReintegrationHost> make_real_host(RealHostEnv env);

}  // namespace corvane::reintegration
