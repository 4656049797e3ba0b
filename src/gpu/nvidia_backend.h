// The "nvidia" GPU backend: every query and write goes to the NVIDIA
// Management Library, opened at run time so that a host without the driver
// still starts (every GPU operation then fails with the stored load failure).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu_backend.h"

namespace corvane::gpu {

// Which shared objects the backend opens. Tests point these at the fake
// library's absolute path.
struct NvidiaLibraryNames {
    // The backend's own library: the one it initialises and shuts down.
    std::string library = "libnvidia-ml.so.1";
    // The process-wide handle used first for memory queries, tried in order
    // on the first memory query of the process; the first name that opens is
    // final, whether or not it is usable.
    std::vector<std::string> secondary = {"libnvidia-ml.so", "libnvidia-ml.so.1"};
};

// Opens the library, resolves its entry points and initialises it. A failure
// is not an error of the call: the backend keeps the text and answers every
// GPU operation with it.
// Blocking: loads a shared object and initialises the driver.
std::shared_ptr<const GpuBackend> make_nvidia_gpu_backend_blocking(const NvidiaLibraryNames& names = {});

}  // namespace corvane::gpu
