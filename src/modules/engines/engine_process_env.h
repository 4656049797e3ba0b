// The environment an engine process starts with: a short allow-list of the
// worker's own variables, the workload's variables, and the GPU selection.
// Nothing else of the worker's environment reaches the engine (its CRVN_
// settings and credentials included).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::engines {

using EnvPair = std::pair<std::string, std::string>;

inline constexpr std::string_view kCudaVisibleDevices = "CUDA_VISIBLE_DEVICES";

// The worker's environment in the order the system lists it. Entries without
// "=" or that are not UTF-8 are skipped: they cannot be told apart safely and
// must not stop a launch.
std::vector<EnvPair> worker_environment();

// Built in order, a later setting of a name replacing the value of an earlier
// one in place: the worker variables PATH, HOME, LD_LIBRARY_PATH and those
// beginning "CUDA_", "NVIDIA_", "NCCL_", "HF_" or "TRANSFORMERS_"
// (case-sensitive); then the workload pairs except names beginning "CRVN_";
// then CUDA_VISIBLE_DEVICES = gpu_list, also when it is empty.
std::vector<EnvPair> engine_process_env(std::span<const EnvPair> worker, std::span<const EnvPair> workload,
                                        std::string_view gpu_list);
// The same from worker_environment().
std::vector<EnvPair> engine_process_env(std::span<const EnvPair> workload, std::string_view gpu_list);

}  // namespace corvane::engines
