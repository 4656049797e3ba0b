/*
 * Builds the list of module factories for a session and offers two entry points outside one: the
 * LED replay at start-up and the command line's app container run. The list holds only recipes; a
 * module comes into being when its factory is called. The replay works on the same led_state()
 * that the LED module's factory passes on.
 */
#include "modules/module_set.h"

#include "log.h"
#include "modules/appcontainer/appcontainer_module.h"
#include "modules/appcontainer/apply.h"
#include "modules/apps/apps_module.h"
#include "modules/bench/bench_module.h"
#include "modules/discovery_relay.h"
#include "modules/docker/docker_module.h"
#include "modules/gpu_reintegration/gpu_reintegration_module.h"
#include "modules/host/host_module.h"
#include "modules/hwctl/hwctl_module.h"
#include "modules/led/led_module.h"
#include "modules/model_import/model_import_module.h"
#include "modules/model_transfer/model_transfer_module.h"
#include "modules/monitor/monitor_module.h"
#include "modules/pcie/pcie_module.h"
#include "modules/registry/registry_module.h"
#include "modules/selfupdate/selfupdate_module.h"
#include "modules/staging/staging_module.h"
#include "rt/blocking.h"

namespace corvane::modules {

namespace {

// Part of the daemon's start-up, so logged as the daemon's.
constexpr std::string_view kStartTarget = "corvane_worker::daemon";

}  // namespace

// The order must match kModuleOrder, which names the modules position by position. A maker with a
// default argument, such as make_model_transfer_module, needs a lambda around it, because the
// default is lost once the function is converted to a callable without parameters.
std::vector<ModuleFactory> session_module_factories(docker_api::DockerModuleData docker) {
    return {
        [] { return discovery_relay::make_discovery_relay_module(); },
        [] { return monitor::make_monitor_module(); },
        [] { return gpu_reintegration::make_gpu_reintegration_module(); },
        [] { return model_transfer::make_model_transfer_module(); },
        [docker = std::move(docker)] { return docker::make_docker_module(docker); },
        hwctl::make_hwctl_module,
        [] { return pcie::make_pcie_module(); },
        [] { return led::make_led_module(led::led_state()); },
        host::make_host_module,
        model_import::make_model_import_module,
        [] { return registry::make_registry_module(); },
        [] { return appcontainer::make_appcontainer_module(); },
        apps::make_apps_module,
        [] { return selfupdate::make_selfupdate_module(); },
        staging::make_staging_module,
        [] { return bench::make_bench_module(); },
    };
}

boost::asio::awaitable<void> node_start_tasks(std::vector<gpu::GpuInventoryEntry> inventory,
                                              std::filesystem::path manifest) {
    // The job takes both arguments over, so nothing it uses on the blocking thread refers to this
    // coroutine's frame.
    auto job = [inventory = std::move(inventory), manifest = std::move(manifest)] {
        return led::replay_durable_led_effects(manifest, inventory, led::led_state());
    };
    // Two results are nested: the outer one says whether the job itself completed, the inner one
    // whether the LED state could be read, and then holds the count. The outer one must be tested
    // first. Each branch only logs, so start-up goes on.
    auto joined = co_await rt::spawn_blocking(std::move(job));
    if (!joined)
        CRVN_WARN(kStartTarget, "durable LED replay task failed", {"error", joined.error().message});
    else if (!*joined)
        CRVN_WARN(kStartTarget, "could not read durable LED state; continuing without replay",
                  {"error", joined->error()});
    else
        CRVN_INFO(kStartTarget, "durable LED effects replayed", {"count", **joined});
}

std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest& manifest,
                                                                   const std::filesystem::path& runtime_dir) {
    return appcontainer::app_container_apply(manifest, runtime_dir);
}

}  // namespace corvane::modules
