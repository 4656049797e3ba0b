// The sixteen modules of a session, in their fixed order. A module that is
// built replaces its placeholder's factory here.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "gpu/gpu_backend.h"
#include "modules/docker_api/probe.h"
#include "modules/manifest.h"

namespace corvane::modules {

// clang-format off
inline constexpr std::array<std::string_view, 16> kModuleOrder{
    "discovery_relay", "monitor", "gpu_reintegration", "model_transfer", "docker",    "hwctl",
    "pcie",            "led",     "host",              "model_import",   "registry",  "appcontainer",
    "apps",            "selfupdate", "staging",        "bench"};
// clang-format on

// `docker`: the session's Docker probe, handed to the docker module; tests
// and callers without a session take the empty default.
std::vector<ModuleFactory> session_module_factories(docker_api::DockerModuleData docker = {});

// What the modules do once when the daemon starts, before the first session:
// the durable LED effects are applied again to the cards of `inventory`.
// Each step runs on the blocking pool and is logged and survived whatever
// happens.
boost::asio::awaitable<void> node_start_tasks(std::vector<gpu::GpuInventoryEntry> inventory,
                                              std::filesystem::path manifest);

// The command line's "apply": runs the manifest's app container once, by the
// appcontainer module's logic, and describes the outcome.
// Blocking: Docker calls and file I/O.
std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest& manifest,
                                                                   const std::filesystem::path& runtime_dir);

}  // namespace corvane::modules
