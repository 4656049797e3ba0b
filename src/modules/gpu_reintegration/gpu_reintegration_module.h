// The `gpu_reintegration` command module: torture tests on single GPUs and
// the set of GPUs under background burn-in, for one controller session. Its
// runs end with the session.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "framework/module.h"
#include "modules/gpu_reintegration/host.h"

namespace corvane::gpu_reintegration {

inline constexpr std::string_view kModuleName = "gpu_reintegration";
inline constexpr std::string_view kCmdTortureStart = "cmd:gpu_torture_start";
inline constexpr std::string_view kCmdTortureCancel = "cmd:gpu_torture_cancel";
inline constexpr std::string_view kCmdBurnIn = "cmd:gpu_burn_in";
inline constexpr std::array<std::string_view, 3> kCommands{kCmdTortureStart, kCmdTortureCancel, kCmdBurnIn};
inline constexpr std::string_view kCapabilityDetail = "CUDA torture test and burn-in";
inline constexpr std::size_t kUuidMaxBytes = 128;
inline constexpr std::size_t kBurnInMaxGpus = 64;
inline constexpr std::uint64_t kDurationMin = 60;
inline constexpr std::uint64_t kDurationMax = 3600;
inline constexpr rt::Clock::duration kSessionEndJoinWait = std::chrono::seconds(10);

// Builds the session's host on first use (tests hand in fakes).
using HostFactory = std::function<std::shared_ptr<ReintegrationHost>(const ModuleContext&)>;

// The host over the context's GPU backend, the container registry, the Xid
// journal and the process's CUDA driver.
std::shared_ptr<ReintegrationHost> real_host_for(const ModuleContext& context);

std::shared_ptr<const CommandModule> make_gpu_reintegration_module(HostFactory host = real_host_for);

}  // namespace corvane::gpu_reintegration
