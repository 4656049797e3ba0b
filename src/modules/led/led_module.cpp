/*
 * Routes the LED commands to jobs on the blocking pool and shapes their results as JSON. A session
 * request is parsed in the coroutine, run as a pool job and awaited; a payload with only arguments
 * starts the configured program instead. The shared LedState holds the cached report, the refresh
 * flag and the active locates. Status serves the cached report or, when there is none, starts a
 * background refresh under that flag and answers at once that discovery is pending. Jobs keep a
 * raw pointer to the state, so it must outlive the module and each job still running.
 */
#include "modules/led/led_module.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "child_run.h"
#include "framework/host_status.h"
#include "gpu/bus_id.h"
#include "modules/led/report.h"
#include "modules/led/request.h"
#include "modules/led/session.h"
#include "modules/manifest.h"
#include "rt/blocking.h"

namespace corvane::led {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 2> kCommands = {kHostLedCommand, kHostLedRefreshCommand};

// Gives callers a usable reference even when the context has no backend. The static fallback is
// shared and lives until the program ends; C++ makes its first initialization thread-safe, which
// matters because pool threads call this.
const gpu::GpuBackend& backend_of(const ModuleContext& context) {
    static const auto none = gpu::make_gpu_backend_without_gpus();
    return context.gpu ? *context.gpu : *none;
}

// An inventory that cannot be read counts as no GPUs, so the status lists come out empty instead
// of failing the whole status.
std::vector<gpu::GpuInventoryEntry> inventory_or_empty(const gpu::GpuBackend& gpu) {
    auto inventory = gpu.gpu_inventory();
    if (!inventory) return {};
    return std::move(*inventory);
}

// Accepts 1 to kMaxLedArgumentBytes bytes of ASCII letters, digits and six punctuation marks.
// "--color=ff0000" passes; an empty string, a blank or a path with a slash does not. The ranges
// are written out because std::isalnum depends on the locale and is undefined for negative char
// values.
bool allowed_argument(std::string_view arg) {
    if (arg.empty() || arg.size() > kMaxLedArgumentBytes) return false;
    return std::all_of(arg.begin(), arg.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == ',' ||
               c == '-' || c == '.' || c == '=' || c == '_';
    });
}

// The numbers follow the order of the alternatives in LedRequest, so inserting or moving one there
// shifts these names. They appear only in the message for a job that failed to finish.
std::string_view session_kind(const LedRequest& request) {
    switch (request.index()) {
        case 0: return "locate";
        case 1: return "clear";
        case 2: return "effect";
        default: return "effect batch";
    }
}

// Builds the report and stores it, so a refresh whose awaiting command is
// cancelled still leaves its report in the cache; only a run that ends
// abnormally leaves the empty one.
LedReport refresh_report_blocking(LedState& state) {
    try {
        auto report = run_led_report_blocking(state);
        state.store_report(report);
        return report;
    } catch (...) {
        // With an empty report stored, status has something to serve instead of starting the same
        // failing run again at each call.
        state.store_report(LedReport{});
        throw;
    }
}

// Clears the refresh flag however the background job ends, also when it never
// runs because no pool thread could start.
struct RefreshFlagGuard {
    LedState* state;
    explicit RefreshFlagGuard(LedState& s) : state(&s) {}
    // The source is emptied, so while the guard moves from the stack into the job only its last
    // owner clears the flag. Without this, the guard left on the stack would clear it while the
    // job is still running.
    RefreshFlagGuard(RefreshFlagGuard&& other) noexcept : state(std::exchange(other.state, nullptr)) {}
    // Assigning over a guard would lose the flag it already owns. Declaring the move operations
    // also removes copying, so two guards cannot own the same flag.
    RefreshFlagGuard& operator=(RefreshFlagGuard&&) = delete;
    ~RefreshFlagGuard() {
        if (state) state->end_refresh();
    }
};

bj::array active_locate_list(LedState& state) {
    bj::array out;
    // The table lock is held while the indexes are copied and released on return.
    auto tables = state.lock_tables();
    for (const auto& [index, locate] : tables->active_locates) out.emplace_back(index);
    return out;
}

// Holds nothing but a reference to the state, which is why the const methods can still start
// refreshes and sessions: what changes lives in LedState.
class LedModule final : public CommandModule {
public:
    explicit LedModule(LedState& state) : state_(state) {}

    std::string_view name() const override { return "led"; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (command == kHostLedRefreshCommand) {
            auto refreshed = refresh(context);
            co_return co_await std::move(refreshed);
        }
        if (command != kHostLedCommand)
            co_return std::unexpected(owns_no_command(name(), command, ModuleError::Kind::Failed));
        const bool has_intent = payload.is_object() && payload.get_object().contains("intent");
        const bool has_args = payload.is_object() && payload.get_object().contains("args");
        // An intent wins over arguments: a payload with both goes to run_session. A payload with
        // neither, or one that is not an object, goes there too and is judged by
        // parse_led_request.
        if (!has_intent && has_args) {
            auto ran = run_led_binary(context->manifest_path, std::move(payload), *context->clock);
            co_return co_await std::move(ran);
        }
        auto session = run_session(std::move(payload), context);
        co_return co_await std::move(session);
    }

    ModuleCapability capability(const ModuleContext& context) const override {
        // The order of the tests decides. The process runtime rules out LED control even for root,
        // and root is offered the native path even when the manifest names a program.
        if (context.engine_runtime() == "process") return {"led", false, "i2c controls unavailable in process runtime"};
        if (is_root(context.proc_status_file))
            return {"led", true, "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)"};
        // A manifest that cannot be loaded is treated like one without a program, so the result is
        // "unavailable" rather than an error.
        if (auto manifest = manifest::manifest_load_or_message(context.manifest_path);
            manifest && manifest->led_binary && !text::trim(*manifest->led_binary).empty())
            return {"led", true, "manifest ledBinary fallback (native i2c locate unavailable)"};
        return {"led", false, "unavailable: no native i2c RGB locate and no ledBinary configured"};
    }

    // Called on the blocking pool by the host status report.
    std::optional<bj::value> status(const ModuleContext& context) const override {
        // Only the probing is cached. The lists are built anew from the current inventory and
        // active locates, so a locate started after the report still shows up.
        if (auto report = state_.cached_report())
            return bj::value(led_status_lists(*report, backend_of(context), state_));
        // Only the caller that obtains the flag starts a job; a call during a running refresh
        // falls through to the pending answer.
        if (state_.begin_refresh()) {
            LedState* state = &state_;
            // The guard exists before the job is built, so the flag is released even if starting
            // the job throws.
            RefreshFlagGuard guard(state_);
            auto job = [state, guard = std::move(guard)] { refresh_report_blocking(*state); };
            try {
                rt::spawn_blocking_detached(std::move(job));
            } catch (...) {
                // The job and its guard are gone; the flag is clear again.
            }
        }
        return bj::value(bj::object{{"activeLocateGpus", active_locate_list(state_)}, {"discoveryPending", true}});
    }

private:
    asio::awaitable<ModuleResult> refresh(std::shared_ptr<const ModuleContext> context) const {
        LedState* state = &state_;
        auto job = [state] { return refresh_report_blocking(*state); };
        auto joined = rt::spawn_blocking(std::move(job));
        auto report = co_await std::move(joined);
        // A run that ended abnormally is answered with an empty report, not an error. GPUs with a
        // usable bus id are then listed as "no_i2c_adapter".
        LedReport used = report ? std::move(*report) : LedReport{};
        // Building the lists reads the inventory, which blocks, so it takes a second pool job. The
        // job owns the report and a share of the context, and so does not depend on this
        // coroutine's frame.
        auto lists_job = [state, used = std::move(used), context] {
            return bj::value(led_status_lists(used, backend_of(*context), *state));
        };
        auto lists = rt::blocking(std::move(lists_job), module_error_from_join);
        co_return co_await std::move(lists);
    }

    asio::awaitable<ModuleResult> run_session(bj::value payload, std::shared_ptr<const ModuleContext> context) const {
        // Parsing comes before any job is started, so a bad payload takes no pool thread.
        auto parsed = parse_led_request(payload);
        if (!parsed) co_return std::unexpected(parsed.error());
        LedState* state = &state_;
        // Kept apart because the request itself is moved into the job, while the name is needed
        // after the job has ended.
        const std::string kind(session_kind(*parsed));
        // The job owns the request and a share of the context; the manifest reference taken inside
        // points into that context.
        auto job = [state, request = std::move(*parsed), context]() -> LedResult<bj::object> {
            const auto& gpu = backend_of(*context);
            const auto& manifest = context->manifest_path;
            if (const auto* locate = std::get_if<LocateRequest>(&request)) {
                auto target = select_led_target(gpu, locate->gpu_index);
                if (!target) return std::unexpected(target.error());
                return run_locate(*state, manifest, *target, locate->restore_effect);
            }
            // Clear passes its index on as parsed, without the inventory lookup that the other
            // requests go through here.
            if (const auto* clear = std::get_if<ClearRequest>(&request)) return run_clear(*state, clear->gpu_index);
            if (const auto* effect = std::get_if<EffectCommand>(&request)) {
                auto target = select_led_target(gpu, effect->gpu_index);
                if (!target) return std::unexpected(target.error());
                return run_single_effect(*state, manifest, *target, effect->effect);
            }
            // Takes the one alternative left over. A new kind of request needs its own branch
            // above, or std::get throws std::bad_variant_access here.
            const auto& batch = std::get<EffectBatchRequest>(request);
            auto targets = select_led_targets(gpu, batch.gpu_indices);
            if (!targets) return std::unexpected(targets.error());
            return run_effect_batch(*state, manifest, *targets, batch.effect);
        };
        auto joined = rt::spawn_blocking(std::move(job));
        auto result = co_await std::move(joined);
        // Failure has two layers: the outer one means that the job itself did not finish, the
        // inner one carries the LED error that the job returned.
        if (!result)
            co_return std::unexpected(
                ModuleError::failed(fmt::format("{} task failed: {}", kind, result.error().message)));
        if (!*result) co_return std::unexpected(result->error());
        co_return bj::value(std::move(**result));
    }

    LedState& state_;
};

}  // namespace

std::shared_ptr<const CommandModule> make_led_module(LedState& state) {
    return std::make_shared<const LedModule>(state);
}

// The two GPU lists are built from opposite sides. controllableGpus goes from report cards to the
// inventory, so a controllable card that matches no GPU is left out. gpuDiagnostics goes from the
// inventory to the cards, so each GPU gets exactly one row, whatever the report holds.
bj::object led_status_lists(const LedReport& report, const gpu::GpuBackend& gpu, LedState& state) {
    bj::array controllable;
    {
        const auto inventory = inventory_or_empty(gpu);
        for (const auto& card : report.cards) {
            if (card.status != LedStatus::Controllable) continue;
            const auto it = std::find_if(inventory.begin(), inventory.end(), [&](const auto& e) {
                // When the bus id cannot be converted the comparison is false, so such a GPU
                // matches no card.
                return gpu::pcie_bus_id_to_sysfs_bdf(e.pci_bus_id) == card.pci_bdf;
            });
            if (it != inventory.end()) controllable.emplace_back(it->index);
        }
    }
    bj::array diagnostics;
    for (const auto& entry : inventory_or_empty(gpu)) {
        const auto bdf = gpu::pcie_bus_id_to_sysfs_bdf(entry.pci_bus_id);
        // This code and "no_i2c_adapter" below are produced from the inventory side, because the
        // report has rows only for cards that own an adapter.
        if (!bdf) {
            diagnostics.emplace_back(bj::object{{"gpuIndex", entry.index},
                                                {"code", "no_pci_bus_id"},
                                                {"detail", "GPU inventory has no usable PCI bus id"}});
            continue;
        }
        const auto row = std::find_if(report.cards.begin(), report.cards.end(),
                                      [&](const LedCardReport& c) { return c.pci_bdf == *bdf; });
        if (row == report.cards.end()) {
            diagnostics.emplace_back(bj::object{{"gpuIndex", entry.index},
                                                {"pciBdf", *bdf},
                                                {"code", "no_i2c_adapter"},
                                                {"detail", "no GPU-owned i2c adapter was found in sysfs"}});
            continue;
        }
        bj::object o = led_card_json(*row);
        // A report card knows its PCI address but not the GPU index, so the index is added after
        // the card has been formatted.
        o["gpuIndex"] = entry.index;
        diagnostics.emplace_back(std::move(o));
    }
    return bj::object{{"controllableGpus", std::move(controllable)},
                      {"activeLocateGpus", active_locate_list(state)},
                      {"gpuDiagnostics", std::move(diagnostics)}};
}

asio::awaitable<ModuleResult> run_led_binary(std::filesystem::path manifest_path, bj::value payload,
                                             rt::Clock& clock) {
    auto load_job = [manifest_path] { return manifest::manifest_load_or_message(manifest_path); };
    auto loading = rt::spawn_blocking(std::move(load_job));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(module_error_from_join(loaded.error()));
    if (!*loaded) co_return std::unexpected(ModuleError::failed(loaded->error()));
    std::vector<std::string> args;
    // Elements that are not strings are skipped: ["on", 5, "red"] yields two arguments. A missing
    // or non-array member yields none, and the program then runs without arguments.
    if (const auto* list = payload.is_object() ? payload.get_object().if_contains("args") : nullptr;
        list != nullptr && list->is_array())
        for (const auto& a : list->get_array())
            if (a.is_string()) args.emplace_back(a.get_string());
    // This reference points into `loaded`, which stays in the coroutine frame while the child
    // runs.
    const auto& program = (*loaded)->led_binary;
    if (!program || text::trim(*program).empty())
        co_return std::unexpected(ModuleError::capability_unavailable("no ledBinary configured in the manifest"));
    // The whole list is checked before the child starts, so one refused argument means that the
    // program does not run at all.
    for (const auto& a : args)
        if (!allowed_argument(a))
            co_return std::unexpected(
                ModuleError::bad_payload("led argument contains characters that are not allowed"));
    auto running = run_child_to_end(*program, std::move(args),
                                    ChildStreamLimits{.output_cap = kLedOutputCap, .deadline = kLedDeadline, .clock = &clock});
    auto ran = co_await std::move(running);
    if (!ran)
        co_return std::unexpected(
            ModuleError::failed(fmt::format("failed to exec led binary: {}", ran.error().text())));
    if (ran->timed_out)
        co_return std::unexpected(
            ModuleError::failed(fmt::format("led binary timed out after {}s", kLedDeadline.count())));
    bj::object reply;
    // A nonzero exit is a normal reply, not a module error. Exit status 3 gives ok=false and
    // code=3; with no exit status the comparison is also false and code is null.
    reply["ok"] = ran->exit_code == 0;
    if (ran->exit_code)
        reply["code"] = *ran->exit_code;
    else
        reply["code"] = nullptr;
    // The child may print any bytes, and the cap may cut a character in half, while JSON text has
    // to be valid UTF-8.
    reply["stdout"] = text::utf8_lossy(ran->stdout_bytes);
    reply["stderr"] = text::utf8_lossy(ran->stderr_bytes);
    // Present only for a stream that was cut: the bytes read past the cap.
    if (ran->stdout_dropped != 0) reply["stdoutDroppedBytes"] = ran->stdout_dropped;
    if (ran->stderr_dropped != 0) reply["stderrDroppedBytes"] = ran->stderr_dropped;
    co_return bj::value(std::move(reply));
}

}  // namespace corvane::led
