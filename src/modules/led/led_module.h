// The "led" command module: "cmd:host_led" (a session request with an intent,
// or the manifest's external LED program run with the payload's arguments),
// "cmd:host_led_refresh", the capability check and the LED part of the host
// status, all over one process-wide LedState.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "gpu/gpu_backend.h"
// The module set reaches the LED state and the durable replay only through
// this header.
#include "modules/led/replay.h"
#include "modules/led/state.h"
#include "rt/clock.h"

namespace corvane::led {

inline constexpr std::string_view kHostLedCommand = "cmd:host_led";
inline constexpr std::string_view kHostLedRefreshCommand = "cmd:host_led_refresh";
inline constexpr std::size_t kMaxLedArgumentBytes = 64;

std::shared_ptr<const CommandModule> make_led_module(LedState& state);

// "controllableGpus", "activeLocateGpus", "gpuDiagnostics".
// Blocking: reads the GPU inventory twice.
boost::json::object led_status_lists(const LedReport& report, const gpu::GpuBackend& gpu, LedState& state);

// Runs the manifest's `ledBinary` with the payload's "args" and collects its
// exit status and output: 64 KiB kept of each stream, and a deadline on
// `clock` after which its process group is killed.
inline constexpr std::size_t kLedOutputCap = 64 * 1024;
inline constexpr std::chrono::seconds kLedDeadline{60};
boost::asio::awaitable<ModuleResult> run_led_binary(std::filesystem::path manifest_path, boost::json::value payload,
                                                    rt::Clock& clock);

}  // namespace corvane::led
