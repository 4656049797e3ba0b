// The "led" command module: "cmd:host_led" (a session request with an intent,
// or the manifest's external LED program run with the payload's arguments),
// "cmd:host_led_refresh", the capability check and the LED part of the host
// status, all over one process-wide LedState.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "module.h"
#include "modules/led/state.h"
#include "modules/monitor/gpu_backend.h"

namespace corvane::led {

inline constexpr std::string_view kHostLedCommand = "cmd:host_led";
inline constexpr std::string_view kHostLedRefreshCommand = "cmd:host_led_refresh";
inline constexpr std::size_t kMaxLedArgumentBytes = 64;

std::shared_ptr<const CommandModule> make_led_module(LedState& state);

// "controllableGpus", "activeLocateGpus", "gpuDiagnostics".
// Blocking: reads the GPU inventory twice.
boost::json::object led_status_lists(const LedReport& report, const monitor::GpuBackend& gpu, LedState& state);

// Runs the manifest's `ledBinary` with the payload's "args" and collects its
// exit status and output.
boost::asio::awaitable<ModuleResult> run_led_binary(std::filesystem::path manifest_path, boost::json::value payload);

}  // namespace corvane::led
