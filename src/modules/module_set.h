// The sixteen modules of a session, in their fixed order. A module that is
// built replaces its placeholder's factory here.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "framework/module.h"
#include "modules/docker_api/probe.h"

namespace corvane::modules {

// clang-format off
inline constexpr std::array<std::string_view, 16> kModuleOrder{
    "discovery_relay", "monitor", "gpu_reintegration", "model_transfer", "docker",    "hwctl",
    "pcie",            "led",     "host",              "model_import",   "registry",  "appcontainer",
    "apps",            "selfupdate", "staging",        "bench"};
// clang-format on

// `docker`: the session's Docker probe, handed to the docker module; tests
// and callers without a session take the empty default.
std::vector<ModuleFactory> session_module_factories(docker::DockerModuleData docker = {});

}  // namespace corvane::modules
