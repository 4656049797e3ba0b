/*
 * Connects the monitor's commands and background tasks to a session. A command name is looked up
 * in one route table whose rows point to member functions; the diagnostic and the journal view run
 * on the blocking pool, while starting and stopping the live stream swap a task handle behind a
 * lock. That handle belongs to the module and not to a session, so a later start replaces the
 * running stream whichever session began it.
 */
#include "modules/monitor/monitor_module.h"

#include <array>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "framework/error_report.h"
#include "framework/route_names.h"
#include "gpu/gpu_backend.h"
#include "modules/monitor/heartbeat.h"
#include "rt/blocking.h"
#include "rt/guarded.h"
#include "rt/task.h"

namespace corvane::monitor {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The empty backend is created once, at first use, and shared by later calls.
std::shared_ptr<const gpu::GpuBackend> backend_of(const ModuleContext& context) {
    static const auto no_gpus = gpu::make_gpu_backend_without_gpus();
    return context.gpu ? context.gpu : no_gpus;
}

bj::value flag_reply(std::string_view key, bool value) {
    bj::object o;
    o[key] = value;
    return o;
}

// Declared ahead because a route holds a pointer to a member of the class, while the table itself
// needs the complete class and follows it.
class MonitorModule;

// The runners share one signature, with arguments some of them ignore, so that a single pointer
// type fits all rows.
struct Route {
    std::string_view command;
    asio::awaitable<ModuleResult> (MonitorModule::*run)(bj::value payload,
                                                        std::shared_ptr<const ModuleContext> context) const;
};

class MonitorModule final : public CommandModule {
public:
    explicit MonitorModule(MonitorSeams seams) : seams_(std::move(seams)) {}

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override;

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override;

    // The commands, one per row of the route table.
    asio::awaitable<ModuleResult> run_live_start(bj::value, std::shared_ptr<const ModuleContext> context) const {
        co_return live_start(std::move(context));
    }

    asio::awaitable<ModuleResult> run_live_stop(bj::value, std::shared_ptr<const ModuleContext>) const {
        co_return live_stop();
    }

    asio::awaitable<ModuleResult> run_crash_diagnostic(bj::value payload,
                                                       std::shared_ptr<const ModuleContext> context) const {
        // The job owns the payload and its shares of the backend and sources, so it does not reach
        // back into the module or this coroutine's frame from the pool thread.
        auto job = [payload = std::move(payload), gpu = backend_of(*context), clock = context->clock,
                    sources = seams_.diagnostic] {
            return gpu_crash_diagnostic_blocking(payload, *gpu, *clock, sources);
        };
        auto reporting = rt::blocking(std::move(job), module_error_from_join);
        co_return co_await std::move(reporting);
    }

    asio::awaitable<ModuleResult> run_xid_journal(bj::value payload, std::shared_ptr<const ModuleContext>) const {
        auto request = decode_xid_journal_request(payload);
        // Decoded before going to the pool, so a malformed request is answered without touching
        // the journal.
        if (!request) co_return std::unexpected(ModuleError::failed(std::move(request.error())));
        // A persist may hold the journal through an fsync.
        auto job = [request = std::move(*request), journal = seams_.diagnostic.journal] {
            return xid_journal_view_json(journal(request.uuids, request.since));
        };
        auto viewing = rt::blocking(std::move(job), module_error_from_join);
        co_return co_await std::move(viewing);
    }

    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override {
        GpuEventsEnv events = gpu_events_env(*context);
        // The registry and scrape come from the module's seams. The engine-phase lock keeps its
        // process-wide default, which is what keeps the scrapes of two sessions apart.
        events.registry = seams_.events_registry;
        events.scrape = seams_.scrape;
        std::vector<rt::JoinHandle<void>> tasks;
        tasks.push_back(rt::spawn(context->executor, heartbeat_task(context)));
        tasks.push_back(rt::spawn(context->executor, error_report_task(context)));
        tasks.push_back(rt::spawn(context->executor, gpu_events_task(std::move(events))));
        return tasks;
    }

    // A node with 0 GPUs is still available and reports "0 GPU(s)"; a failing count makes it
    // unavailable, with the driver's text as the detail. The count runs on the calling thread and
    // may block.
    ModuleCapability capability(const ModuleContext& context) const override {
        auto count = backend_of(context)->gpu_count();
        if (!count) return {kModuleName, false, std::move(count.error())};
        return {kModuleName, true, fmt::format("{} GPU(s)", *count)};
    }

private:
    // The stream is spawned on its own, not as part of the command's task,
    // which the session aborts when it ends; a stream that outlives its
    // session stops at its next tick, when it finds the queue closed.
    ModuleResult live_start(std::shared_ptr<const ModuleContext> context) const {
        // Declared outside the locked block so that the old handle is destroyed after the lock is
        // released.
        std::optional<rt::JoinHandle<void>> replaced;
        {
            auto slot = live_.lock();
            if (!slot) return std::unexpected(ModuleError::failed(std::string(kLiveLockPoisoned)));
            // The swap leaves the slot empty and the old stream is aborted before the new one is
            // spawned, so repeated starts keep one handle in the slot.
            replaced.swap(**slot);
            if (replaced) replaced->abort();
            (*slot)->emplace(rt::spawn(context->executor, gpu_stats_task(context, seams_.stats)));
        }
        return flag_reply("started", true);
    }

    ModuleResult live_stop() const {
        std::optional<rt::JoinHandle<void>> taken;
        {
            auto slot = live_.lock();
            // A stop that cannot take the lock answers false, where a start returns an error.
            if (!slot) return flag_reply("stopped", false);
            taken.swap(**slot);
        }
        if (taken) taken->abort();
        // Tells whether a handle was stored, not whether the stream was still running: one that
        // ended by itself on a closed queue also gives true.
        return flag_reply("stopped", taken.has_value());
    }

    MonitorSeams seams_;
    // Dropping the module drops the handle, which aborts the stream.
    mutable rt::Guarded<std::optional<rt::JoinHandle<void>>> live_;
};

// The one table: dispatch walks it and the module's command table is its
// names in the same order.
constexpr std::array<Route, 4> kRoutes{{{kCmdGpuLiveStart, &MonitorModule::run_live_start},
                                        {kCmdGpuLiveStop, &MonitorModule::run_live_stop},
                                        {kCmdGpuCrashDiagnostic, &MonitorModule::run_crash_diagnostic},
                                        {kCmdGpuXidJournal, &MonitorModule::run_xid_journal}}};

constexpr auto kRouteCommands = route_names(kRoutes);

// Adding, removing or reordering a route without the same change to the published list breaks the
// build.
static_assert(kRouteCommands == kCommands, "the published command table is the route table's");

// Defined after the table it views; the table has static storage, so the span stays valid for the
// caller.
std::span<const std::string_view> MonitorModule::commands() const { return kRouteCommands; }

asio::awaitable<ModuleResult> MonitorModule::handle(std::string command, bj::value payload,
                                                    std::shared_ptr<const ModuleContext> context) const {
    for (const Route& route : kRoutes) {
        if (route.command != command) continue;
        // The payload and context are moved inside the loop, which is sound because a matching row
        // returns at once and no later row sees them.
        auto running = (this->*route.run)(std::move(payload), std::move(context));
        co_return co_await std::move(running);
    }
    co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::Failed));
}

}  // namespace

// The order of checks decides which error is returned: list shape, then the elements, then their
// number, then the start time. A list that is too long and also holds a blank entry is reported
// for the blank entry.
std::expected<XidJournalRequest, std::string> decode_xid_journal_request(const bj::value& payload) {
    const auto* object = payload.if_object();
    const auto* list_value = object ? object->if_contains("gpuUuids") : nullptr;
    if (!list_value || !list_value->is_array()) return std::unexpected(std::string(kUuidsNotArray));
    const auto& list = list_value->get_array();
    XidJournalRequest request;
    for (const auto& element : list) {
        const auto* text = element.if_string();
        // A non-string element becomes an empty view and fails the same test as a blank one. The
        // size limit applies after trimming.
        const std::string_view uuid = text ? text::trim(std::string_view(*text)) : std::string_view();
        if (uuid.empty() || uuid.size() > kXidJournalMaxUuidBytes) return std::unexpected(std::string(kUuidInvalid));
        request.uuids.emplace_back(uuid);
    }
    if (list.empty() || list.size() > kXidJournalMaxGpus) return std::unexpected(std::string(kUuidsCount));
    // The object cannot be null here, since the list was found in it. A missing start time is an
    // error and has no default; 0 is accepted.
    const auto* since = object->if_contains("since");
    // Integers above 2^63 - 1 are parsed as unsigned and are out of range.
    if (!since || !since->is_int64() || since->get_int64() < 0) return std::unexpected(std::string(kSinceInvalid));
    request.since = since->get_int64();
    return request;
}

std::shared_ptr<const CommandModule> make_monitor_module(MonitorSeams seams) {
    return std::make_shared<const MonitorModule>(std::move(seams));
}

}  // namespace corvane::monitor
