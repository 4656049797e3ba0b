// The hwctl command module: a detailed record of every GPU, and pinned clocks
// and power limits on one GPU or across the node.
//
// This file and hwctl_module.cpp are the module's glue (command table, dispatch,
// capability); the payload rules and the write plans live in
// modules/hwctl/plan.h. Only the module set includes this header; it includes
// the plan header for the module's own tests.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "framework/module.h"
#include "gpu/gpu_backend.h"
#include "modules/hwctl/plan.h"

namespace corvane::hwctl {

inline constexpr std::string_view kModuleName = "hwctl";
inline constexpr std::string_view kCmdHostNvidia = "cmd:host_nvidia";
inline constexpr std::string_view kCmdApplyThrottles = "cmd:apply_throttles";
inline constexpr std::string_view kCmdGpuDetails = "cmd:gpu_details";
inline constexpr std::array<std::string_view, 3> kCommands{kCmdHostNvidia, kCmdApplyThrottles, kCmdGpuDetails};
inline constexpr std::string_view kProcessRuntimeRefusal = "hwctl writes unavailable in process runtime";

// Available with at least one GPU; the detail says whether writes can work.
// Blocking: asks the driver and reads the status file.
ModuleCapability hwctl_capability_blocking(const gpu::GpuBackend& gpu, const std::filesystem::path& status_file);

// The `hwctl` command module of every session.
std::shared_ptr<const CommandModule> make_hwctl_module();

}  // namespace corvane::hwctl
