#include "modules/module_set.h"

#include "modules/apps.h"
#include "modules/discovery_relay.h"
#include "modules/docker/docker_module.h"
#include "modules/gpu_reintegration/gpu_reintegration_module.h"
#include "modules/host.h"
#include "modules/hwctl.h"
#include "modules/led/led_module.h"
#include "modules/led/state.h"
#include "modules/model_import/model_import_module.h"
#include "modules/model_transfer/model_transfer_module.h"
#include "modules/monitor.h"
#include "modules/pcie.h"
#include "modules/placeholder.h"
#include "modules/staging/staging_module.h"

namespace corvane::modules {

namespace {

ModuleFactory placeholder(std::string_view name) {
    return [name] { return make_placeholder_module(name); };
}

}  // namespace

std::vector<ModuleFactory> session_module_factories(docker::DockerModuleData docker) {
    return {
        [] { return discovery_relay::make_discovery_relay_module(); },
        [] { return monitor::make_monitor_module(); },
        [] { return reintegration::make_gpu_reintegration_module(); },
        [] { return model_transfer::make_model_transfer_module(); },
        [docker = std::move(docker)] { return docker::make_docker_module(docker); },
        hwctl::make_hwctl_module,
        [] { return pcie::make_pcie_module(); },
        [] { return led::make_led_module(led::led_module_state()); },
        host::make_host_module,
        model_import::make_model_import_module,
        placeholder("registry"),
        placeholder("appcontainer"),
        apps::make_apps_module,
        placeholder("selfupdate"),
        staging::make_staging_module,
        placeholder("bench"),
    };
}

}  // namespace corvane::modules
