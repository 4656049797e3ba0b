/*
 * Routes each staging command to the function that carries it out and offers that routing to the
 * framework as a command module. The module passes a command to staging_handle, which looks the
 * name up in one constant table; the matched handler decodes or forwards the payload and hands
 * back a reply or a module error. The module object holds no state: stage operations and inference
 * pressure are kept elsewhere and fetched by function calls. The controller's replies to the
 * staging work's own requests arrive separately, through take_reply.
 */
#include "modules/staging/staging_module.h"

#include <expected>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "json/decode.h"
#include "modules/bandwidth/inference_pressure.h"
#include "modules/cache/eviction_advice.h"
#include "modules/cache/paths.h"
#include "modules/cache/watcher.h"
#include "modules/staging/cached_delete.h"
#include "modules/staging/command_error.h"
#include "modules/staging/describe_model_files.h"
#include "modules/staging/evict_stale.h"
#include "modules/staging/grant_refresh.h"
#include "modules/staging/hf_cache_scan.h"
#include "modules/staging/origin_commands.h"
#include "modules/staging/payloads.h"
#include "modules/staging/recipe_launch.h"
#include "modules/staging/seed_model.h"
#include "modules/staging/stage_operation.h"
#include "modules/staging/stage_resources.h"
#include "modules/staging/storage_status_task.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

using Handler = asio::awaitable<ModuleResult> (*)(std::string command, bj::value payload,
                                                  std::shared_ptr<const ModuleContext> context);

// Wraps a finished result in an awaitable, so a handler with nothing to wait for can be a plain
// function. Such a handler does its work when it is called, not when its result is awaited;
// staging_handle calls it from inside its own coroutine, so the work still waits until the command
// is awaited.
asio::awaitable<ModuleResult> ready(ModuleResult result) { co_return result; }

// A payload that does not decode ends the command before any other step,
// with the decoder's text alone (a controller payload carries no position).
template <class T>
std::expected<T, ModuleError> decode_payload(const bj::value& payload,
                                             std::expected<T, json::Error> (*decode)(json::Input)) {
    // T is deduced from the decoder's signature, so naming the decoder at the call site also fixes
    // the type the handler gets back.
    auto decoded = decode(json::Input(payload));
    if (!decoded) return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
    return std::move(*decoded);
}

// The route lookup has already matched the name, so it is dropped here. The inner awaitable is
// returned as it is, without a coroutine of its own.
asio::awaitable<ModuleResult> stage_resources_handler(std::string, bj::value payload,
                                                      std::shared_ptr<const ModuleContext> context) {
    return stage_resources(std::move(payload), std::move(context));
}

asio::awaitable<ModuleResult> cancel_stage_resources_handler(std::string, bj::value payload,
                                                             std::shared_ptr<const ModuleContext> context) {
    return cancel_stage_resources(std::move(payload), std::move(context));
}

asio::awaitable<ModuleResult> launch_recipe_handler(std::string, bj::value payload,
                                                    std::shared_ptr<const ModuleContext> context) {
    return launch_recipe(std::move(payload), std::move(context));
}

// The payload is ignored, so a malformed one cannot fail this command.
asio::awaitable<ModuleResult> list_stage_operations(std::string, bj::value, std::shared_ptr<const ModuleContext>) {
    return ready(bj::value(stage_operations_list(stage_operation_registry())));
}

// A coroutine, because applying the limits has to be awaited. Both failures, a payload that does
// not decode and an error text from the update itself, come back as a bad payload.
asio::awaitable<ModuleResult> update_stage_limits(std::string, bj::value payload,
                                                  std::shared_ptr<const ModuleContext>) {
    auto limits = decode_payload(payload, &decode_stage_operation_limits);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    auto updating = stage_operation_update_limits(stage_operation_registry(), std::move(*limits));
    auto reply = co_await std::move(updating);
    if (!reply) co_return std::unexpected(ModuleError::bad_payload(std::move(reply.error())));
    co_return bj::value(std::move(*reply));
}

asio::awaitable<ModuleResult> extend_stage_sources(std::string, bj::value payload,
                                                   std::shared_ptr<const ModuleContext>) {
    auto sources = decode_payload(payload, &decode_extend_stage_sources_payload);
    if (!sources) return ready(std::unexpected(std::move(sources.error())));
    // Decoding is the only step that can fail the command; whatever the registry call returns is
    // sent as a successful reply.
    return ready(bj::value(stage_operation_extend_sources(stage_operation_registry(), *sources)));
}

asio::awaitable<ModuleResult> update_inference_pressure(std::string, bj::value payload,
                                                        std::shared_ptr<const ModuleContext>) {
    auto report = decode_payload(payload, &decode_inference_pressure);
    if (!report) return ready(std::unexpected(std::move(report.error())));
    return ready(bj::value(bandwidth::inference_pressure_apply(bandwidth::inference_pressure_state(), *report)));
}

asio::awaitable<ModuleResult> seed_model_to_origin(std::string, bj::value payload,
                                                   std::shared_ptr<const ModuleContext> context) {
    auto seeding = cache::origin::seed_model_to_origin(std::move(payload), std::move(context));
    auto seeded = co_await std::move(seeding);
    // A seeding error is not yet a ModuleError, so staging_module_error converts it before it
    // leaves the module.
    if (!seeded) co_return std::unexpected(staging_module_error(seeded.error()));
    co_return std::move(*seeded);
}

// A handler that needs only the payload and the context.
template <asio::awaitable<ModuleResult> (*Run)(bj::value, std::shared_ptr<const ModuleContext>)>
asio::awaitable<ModuleResult> with_payload(std::string, bj::value payload,
                                           std::shared_ptr<const ModuleContext> context) {
    return Run(std::move(payload), std::move(context));
}

// Ties a command name to its handler. A new command needs an entry in kRoutes and one in
// kCommands: the router delivers by kCommands, so a name found only in the routes is not
// delivered, and a name found only in kCommands ends in the error at the end of staging_handle.
struct Route {
    std::string_view command;
    Handler handler;
};

// Dispatch order. The launch command takes its payload undecoded and
// decodes it itself.
constexpr Route kRoutes[] = {
    {"cmd:stage_resources", &stage_resources_handler},
    {"cmd:cancel_stage_resources", &cancel_stage_resources_handler},
    {"cmd:list_stage_operations", &list_stage_operations},
    {"cmd:update_stage_limits", &update_stage_limits},
    {kCmdExtendStageSources, &extend_stage_sources},
    {"cmd:update_inference_pressure", &update_inference_pressure},
    {"cmd:launch_recipe", &launch_recipe_handler},
    {kCmdSeedModelToOrigin, &seed_model_to_origin},
    {"cmd:refresh_cache_status", &with_payload<&refresh_cache_status>},
    {"cmd:describe_model_files", &with_payload<&describe_model_files>},
    {"cmd:probe_origin", &with_payload<&probe_origin>},
    {"cmd:pull_inventory", &with_payload<&pull_inventory>},
    {"cmd:scan_model_caches", &with_payload<&scan_model_caches>},
    {"cmd:list_unowned_models", &with_payload<&list_unowned_models>},
    {"cmd:evict_stale", &with_payload<&evict_stale>},
    {"cmd:delete_unowned_model", &with_payload<&delete_unowned_model>},
    {"cmd:delete_cached_model", &with_payload<&delete_cached_model>},
    {"cmd:delete_cached_model_files", &with_payload<&delete_cached_model_files>},
    {"cmd:delete_origin_model", &with_payload<&delete_origin_model>},
};

// The controller's answers to the staging work's own requests: eviction
// advice for making room, and renewed peer transfer grants.
constexpr std::array<std::string_view, 2> kReplies{cache::kEvictionAdviceResponseType, kGrantRefreshResponseType};

// Adapts the free functions below to the framework's interface. It has no fields and its methods
// are const, so calls share nothing through the module object itself.
class StagingModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }
    std::span<const std::string_view> replies() const override { return kReplies; }

    // Picks the receiver by reply type and ignores a type it does not know. A new reply type needs
    // both an entry in kReplies and a branch here.
    void take_reply(std::string_view type, const bj::value& payload) const override {
        if (type == cache::kEvictionAdviceResponseType)
            cache::take_eviction_advice_response(payload);
        else if (type == kGrantRefreshResponseType)
            take_grant_refresh_response(payload);
    }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        return staging_handle(std::move(command), std::move(payload), std::move(context));
    }

    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override {
        return staging_background_tasks(std::move(context));
    }

    // Blocking: resolves the cache paths and opens the primary cache
    // directory (the router runs it on the blocking pool).
    ModuleCapability capability(const ModuleContext& context) const override {
        return staging_capability_blocking(context);
    }
};

}  // namespace

asio::awaitable<ModuleResult> staging_handle(std::string command, bj::value payload,
                                             std::shared_ptr<const ModuleContext> context) {
    for (const Route& route : kRoutes) {
        if (route.command != command) continue;
        // Moving the command is fine here because this iteration returns. Iterations that go on
        // leave it untouched, so the error text after the loop can still name it.
        auto handled = route.handler(std::move(command), std::move(payload), std::move(context));
        co_return co_await std::move(handled);
    }
    co_return std::unexpected(
        ModuleError::capability_unavailable(fmt::format("{} owns no command {}", kModuleName, command)));
}

ModuleCapability staging_capability_blocking(const ModuleContext& context) {
    // Asking must not create the default cache root: the detail reports
    // the disk as it is.
    const std::string dir = cache::model_cache_paths_current(context.manifest_path, false).primary.host_path;
    std::error_code ec;
    // The error code overload does not throw. A path whose status cannot be read counts as not
    // being a directory, so it is reported as missing, and so is a path that names a plain file.
    if (!fsys::is_directory(dir, ec)) return {kModuleName, true, fmt::format("primary cache dir missing: {}", dir)};
    // Opening the directory is the whole readability test; its entries are not looked at.
    fsys::directory_iterator listing(dir, ec);
    if (ec) return {kModuleName, true, fmt::format("primary cache dir not readable: {}", dir)};
    return {kModuleName, true, fmt::format("cache ready: {}", dir)};
}

// The storage status task keeps its own share of the context and loops without end, so it does not
// finish by itself. The returned handles are the caller's hold on both tasks.
std::vector<rt::JoinHandle<void>> staging_background_tasks(std::shared_ptr<const ModuleContext> context) {
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(context->executor, cache::cache_watch_task(context)));
    tasks.push_back(rt::spawn(context->executor, storage_status_task(context)));
    return tasks;
}

// Each call makes a new instance; without fields, one is as good as another.
std::shared_ptr<const CommandModule> make_staging_module() { return std::make_shared<const StagingModule>(); }

}  // namespace corvane::staging
