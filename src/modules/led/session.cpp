/*
 * Drives the LED controllers of graphics cards: finds the one that answers for a PCI address,
 * shows the locate colour and later puts the former look back, and applies effects to one card or
 * to several in parallel. Each run function holds the session lock from start to end, so commands
 * do not overlap, while the tables lock guards active_locates and last_applied. An active locate
 * owns its open controller and the snapshot taken before the colour was written. Effects that
 * reached the LEDs are then saved under the card's identity, and a failed save is reported without
 * undoing them.
 */
#include "modules/led/session.h"

#include <barrier>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "json/decode.h"
#include "log.h"
#include "modules/led/persist.h"
#include "modules/led/report.h"
#include "rgb/catalog.h"
#include "rgb/probe.h"

namespace corvane::led {

namespace bj = boost::json;

namespace {

constexpr std::string_view kNoGpuBus = "no GPU i2c bus found in sysfs";
constexpr std::string_view kNotOpenable =
    "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)";
constexpr std::string_view kNoAnswer = "i2c bus present but no known RGB controller answered";

ModuleError from_rgb(const rgb::RgbError& e) { return rgb_error_to_command_error(e); }

bj::object locate_reply_json(std::uint32_t index, const rgb::RgbController& c, bool restore_known) {
    // The colour and brightness are fixed values, not read from kLocateColor: 80% of 255 is 204,
    // hex cc, in each channel. They have to change together with that constant.
    return bj::object{{"ok", true},
                      {"gpuIndex", index},
                      {"intent", "locate"},
                      {"vendor", c.id()},
                      {"chip", c.display_name()},
                      {"zones", c.zones()},
                      {"restoreCapability", rgb::restore_capability_text(c.restore_capability())},
                      {"restorePresetKnown", restore_known},
                      {"color", "cccccc"},
                      {"brightness", 80},
                      {"animation", "static"}};
}

// Ends every active locate on another card; the first failure ends the walk.
LedResult<void> clear_other_locates(LedState& state, std::uint32_t index) {
    // Indices are copied out first because clear_locate takes the tables lock itself and erases
    // from the map this loop walks.
    std::vector<std::uint32_t> others;
    {
        auto tables = state.lock_tables();
        for (const auto& [i, locate] : tables->active_locates)
            if (i != index) others.push_back(i);
    }
    for (const auto i : others)
        if (auto cleared = clear_locate(state, i); !cleared) return std::unexpected(cleared.error());
    return {};
}

}  // namespace

ModuleError rgb_error_to_command_error(const rgb::RgbError& e) {
    switch (e.kind()) {
        case rgb::RgbError::Kind::NoController: return ModuleError::capability_unavailable(e.text());
        case rgb::RgbError::Kind::InvalidColor: return ModuleError::bad_payload(e.text());
        case rgb::RgbError::Kind::I2c:
        case rgb::RgbError::Kind::Unsupported: return ModuleError::failed(e.display());
    }
    return ModuleError::failed(e.display());
}

// Tries the card's adapters in discovery order and returns the first on which a known controller
// answers. An adapter that cannot be opened or gives no answer does not end the search.
rgb::RgbResult<OpenController> find_gpu_controller(const LedEnv& env, std::string_view pci_bdf) {
    bool probed_any = false;
    bool unopenable = false;
    for (const auto& adapter : rgb::discover_gpu_i2c_adapters(env.i2c_devices_dir, env.pci_devices_dir)) {
        if (adapter.pci_address != pci_bdf) continue;
        auto bus = env.open_adapter(adapter.number);
        if (!bus) {
            unopenable = true;
            continue;
        }
        const auto ids = rgb::read_pci_ids_blocking(pci_bdf, env.pci_devices_dir);
        const auto candidates = rgb::build_candidates(ids);
        auto probed = rgb::probe_controller(**bus, ids.subsystem_device.has_value(), candidates, env.pause);
        if (probed) return OpenController(std::move(*bus), std::move(probed->controller));
        probed_any = true;
    }
    // The furthest step reached on any adapter gives the reason: with one adapter that cannot be
    // opened and another that gives no answer, the message is kNoAnswer.
    const std::string_view reason = probed_any ? kNoAnswer : unopenable ? kNotOpenable : kNoGpuBus;
    return std::unexpected(rgb::RgbError::no_controller(fmt::format("{}: {}", pci_bdf, reason)));
}

// Callers hold the session lock, so no locate can begin between the check and the probe. The
// tables lock is released before the probe, which lets the threads of a batch probe their cards at
// the same time.
LedResult<OpenController> prepare_gpu_controller(LedState& state, std::uint32_t index, std::string_view pci_bdf) {
    {
        auto tables = state.lock_tables();
        // Clearing an active locate would overwrite the effect, and its entry already holds an
        // open controller for the card.
        if (tables->active_locates.contains(index))
            return std::unexpected(ModuleError::failed(
                fmt::format("GPU {} is being located; clear locate before applying an effect", index)));
    }
    auto found = find_gpu_controller(state.env(), pci_bdf);
    if (!found) return std::unexpected(from_rgb(found.error()));
    return std::move(*found);
}

rgb::RgbResult<rgb::ValidatedEffect> validate_effect(const rgb::EffectRequest& request,
                                                     std::span<const rgb::RgbMode> modes) {
    const auto it =
        std::find_if(modes.begin(), modes.end(), [&](const rgb::RgbMode& m) { return m.id == request.effect; });
    if (it == modes.end())
        return std::unexpected(
            rgb::RgbError::unsupported(fmt::format("unknown RGB effect {}", json::debug_quoted(request.effect))));
    const rgb::RgbMode& mode = *it;
    const std::size_t n = std::min<std::size_t>(request.colors.size(), 255);
    const std::string id = json::debug_quoted(mode.id);
    if (n < mode.colors_min || n > mode.colors_max)
        return std::unexpected(rgb::RgbError::unsupported(
            fmt::format("effect {} expects {}..={} colors, got {}", id, mode.colors_min, mode.colors_max, n)));
    // A parameter must be given exactly when the mode takes it; none is optional. A mode with
    // speed but no brightness refuses a request without speed ("requires") and one with brightness
    // ("does not accept").
    auto check = [&](bool takes, bool given, std::string_view name) -> rgb::RgbResult<void> {
        if (takes == given) return {};
        return std::unexpected(rgb::RgbError::unsupported(
            fmt::format("effect {} {} parameter {}", id, takes ? "requires" : "does not accept", name)));
    };
    if (auto r = check(mode.speed, request.speed.has_value(), "speed"); !r) return std::unexpected(r.error());
    if (auto r = check(mode.brightness, request.brightness.has_value(), "brightness"); !r)
        return std::unexpected(r.error());
    if (auto r = check(mode.direction, request.direction.has_value(), "direction"); !r)
        return std::unexpected(r.error());
    return rgb::ValidatedEffect{request, rgb::EffectParams{request.speed, request.brightness, request.direction}};
}

// Works on a controller the caller has opened and keeps. The tables lock is not held during the
// write, so batch threads can write to several cards at once.
LedResult<bj::object> apply_effect_on_controller(LedState& state, std::uint32_t index, rgb::RgbController& controller,
                                                 const rgb::EffectRequest& request) {
    auto validated = validate_effect(request, controller.modes());
    if (!validated) return std::unexpected(from_rgb(validated.error()));
    if (auto applied = controller.apply(*validated); !applied) return std::unexpected(from_rgb(applied.error()));
    {
        // Recorded only after a successful write, since run_locate takes this effect as the one to
        // put back when its request names none.
        auto tables = state.lock_tables();
        tables->last_applied.insert_or_assign(index, request);
    }
    return bj::object{{"ok", true},
                      {"gpuIndex", index},
                      {"intent", "effect"},
                      {"effect", request.effect},
                      {"vendor", controller.id()},
                      {"chip", controller.display_name()}};
}

// Needs the session lock held and the tables lock free, as it takes the latter itself and keeps it
// through the hardware write, because its references point into the map entry. Clearing a card
// without a locate also succeeds, with a note.
LedResult<bj::object> clear_locate(LedState& state, std::uint32_t index) {
    auto tables = state.lock_tables();
    auto it = tables->active_locates.find(index);
    if (it == tables->active_locates.end())
        return bj::object{{"ok", true}, {"gpuIndex", index}, {"intent", "clear"}, {"note", "no active locate"}};
    ActiveLocate& locate = it->second;
    rgb::RgbController& controller = *locate.controller.controller;
    // A restore effect the controller refuses falls back to the snapshot, so
    // the entry can always be cleared.
    std::optional<rgb::ValidatedEffect> validated;
    if (locate.restore_effect)
        if (auto v = validate_effect(*locate.restore_effect, controller.modes()); v) validated = std::move(*v);
    if (validated) {
        // A failed write returns before the erase, so the entry keeps its controller and snapshot
        // for another clear.
        if (auto r = controller.apply(*validated); !r) return std::unexpected(from_rgb(r.error()));
    } else if (auto r = controller.restore(locate.snapshot); !r) {
        return std::unexpected(from_rgb(r.error()));
    }
    // Destroys the entry and the controller it owns; the references above must not be used after
    // it.
    tables->active_locates.erase(it);
    return bj::object{{"ok", true}, {"gpuIndex", index}, {"intent", "clear"}};
}

LedResult<bj::object> run_clear(LedState& state, std::uint32_t index) {
    auto session = state.lock_session();
    return clear_locate(state, index);
}

// Locating has two paths: a card already being located keeps its entry and is only coloured again,
// while another card is probed, has its state captured and is entered in active_locates.
LedResult<bj::object> run_locate(LedState& state, const std::filesystem::path& manifest_path, const LedTarget& target,
                                 const std::optional<rgb::EffectRequest>& restore) {
    auto session = state.lock_session();
    const std::uint32_t index = target.gpu_index;
    if (restore) {
        // Saved ahead of this command's first LED write, so a failed save refuses it with the
        // cards unchanged.
        if (auto saved = persist_led_effect(manifest_path, target.identity, *restore); !saved)
            return std::unexpected(ModuleError::failed(
                fmt::format("cannot save the pre-Locate LED effect before changing the card: {}", saved.error())));
    }
    if (auto cleared = clear_other_locates(state, index); !cleared) return std::unexpected(cleared.error());
    {
        auto tables = state.lock_tables();
        // The entry's snapshot stays as it is: a new one taken now would capture the locate colour
        // instead of the look before it. The tables lock is held until the return because locate
        // refers into the map.
        if (auto it = tables->active_locates.find(index); it != tables->active_locates.end()) {
            ActiveLocate& locate = it->second;
            rgb::RgbController& controller = *locate.controller.controller;
            // Held only when the card can take it, as for a first locate: an
            // entry whose restore effect never validates could never be
            // cleared, and would lock every other card's locate behind it.
            if (restore)
                locate.restore_effect =
                    validate_effect(*restore, controller.modes()) ? std::optional(*restore) : std::nullopt;
            if (auto r = controller.set_color(kLocateColor); !r) return std::unexpected(from_rgb(r.error()));
            return locate_reply_json(index, controller, locate.restore_effect.has_value());
        }
    }
    auto found = find_gpu_controller(state.env(), target.identity.pci_bdf);
    if (!found) return std::unexpected(from_rgb(found.error()));
    OpenController controller = std::move(*found);
    if (auto cleared = clear_other_locates(state, index); !cleared) return std::unexpected(cleared.error());

    std::optional<rgb::EffectRequest> candidate = restore;
    if (!candidate) {
        auto tables = state.lock_tables();
        if (auto it = tables->last_applied.find(index); it != tables->last_applied.end()) candidate = it->second;
    }
    // An effect this controller would refuse is dropped; the reply then gives restorePresetKnown
    // as false, and clearing goes by the snapshot.
    if (candidate && !validate_effect(*candidate, controller->modes())) candidate.reset();

    // Has to precede the colour write, or it would record the locate colour. If it fails, the
    // command ends with no colour written.
    auto snapshot = controller->snapshot();
    if (!snapshot) return std::unexpected(from_rgb(snapshot.error()));
    // The result is checked only after the entry is stored: a failed write may still have changed
    // part of the LEDs, and with the entry in place a clear can restore the snapshot.
    const auto written = controller->set_color(kLocateColor);
    const bool restore_known = candidate.has_value();
    bj::object reply = locate_reply_json(index, *controller.controller, restore_known);
    {
        auto tables = state.lock_tables();
        tables->active_locates.insert_or_assign(
            index, ActiveLocate{std::move(candidate), std::move(*snapshot), std::move(controller)});
    }
    if (!written) return std::unexpected(from_rgb(written.error()));
    return reply;
}

LedResult<bj::object> run_single_effect(LedState& state, const std::filesystem::path& manifest_path,
                                        const LedTarget& target, const rgb::EffectRequest& request) {
    auto session = state.lock_session();
    auto controller = prepare_gpu_controller(state, target.gpu_index, target.identity.pci_bdf);
    if (!controller) return std::unexpected(controller.error());
    auto reply = apply_effect_on_controller(state, target.gpu_index, *controller->controller, request);
    if (!reply) return reply;
    *controller = OpenController();
    reply->emplace("applied", true);
    // A failed save does not fail the command, as the effect is already applied; durable and
    // persistenceError report it instead.
    if (auto saved = persist_led_effect(manifest_path, target.identity, request); saved) {
        reply->emplace("durable", true);
    } else {
        CRVN_WARN(kLedLogTarget, "LED effect applied but local state could not be saved", {"error", saved.error()});
        reply->emplace("durable", false);
        reply->emplace("persistenceError", saved.error());
    }
    return reply;
}

namespace {

constexpr std::string_view kPreparationPanicked = "LED preparation task panicked";
constexpr std::string_view kEffectPanicked = "LED effect task panicked";

bj::object failed_slot(std::uint32_t index, std::string_view error) {
    return bj::object{{"gpuIndex", index}, {"ok", false}, {"error", error}};
}

// One card's preparation on its own thread. `panicked` tells an abnormal end.
struct Preparation {
    // Empty until the thread stores an outcome, which is then either the open controller or the
    // refusal.
    std::optional<LedResult<OpenController>> result;
    bool panicked = false;
};

struct EffectOutcome {
    std::optional<bj::object> slot;
    bool panicked = false;
};

}  // namespace

// Runs in two phases with a join after each: every card is prepared on its own thread, then those
// that succeeded apply the effect together. A card that fails gets its own failed entry and does
// not stop the others.
LedResult<bj::object> run_effect_batch(LedState& state, const std::filesystem::path& manifest_path,
                                       const std::vector<LedTarget>& targets, const rgb::EffectRequest& request) {
    // Held by this thread for the whole batch. The workers take only the tables lock; one that
    // asked for the session lock would wait on the thread that is joining it.
    auto session = state.lock_session();
    std::map<std::uint32_t, LedGpuIdentity> identities;
    for (const auto& t : targets) identities.emplace(t.gpu_index, t.identity);

    // Sized before any thread starts and not resized while they run, so each thread can write to
    // its own element without a lock.
    std::vector<Preparation> preparations(targets.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            // An exception that leaves a thread function ends the process, so everything is caught
            // and turned into the flag.
            auto work = [&state, &target = targets[i], &out = preparations[i]]() noexcept {
                try {
                    out.result = prepare_gpu_controller(state, target.gpu_index, target.identity.pci_bdf);
                } catch (...) {
                    out.panicked = true;
                }
            };
            try {
                // Starting a thread can throw when resources run out. Leaving the loop then would
                // destroy joinable threads, which also ends the process, so the card is marked and
                // the loop goes on.
                threads.emplace_back(std::move(work));
            } catch (...) {
                preparations[i].panicked = true;
            }
        }
        for (auto& t : threads) t.join();
    }

    std::vector<std::optional<bj::object>> slots(targets.size());
    std::vector<std::size_t> prepared;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto& p = preparations[i];
        if (p.panicked || !p.result)
            slots[i] = failed_slot(targets[i].gpu_index, kPreparationPanicked);
        else if (!*p.result)
            slots[i] = failed_slot(targets[i].gpu_index, p.result->error().text());
        else
            prepared.push_back(i);
    }

    std::vector<bj::object> appended;
    {
        // Counts the prepared cards only: with 5 targets of which 2 failed, 3 threads must arrive
        // before one starts writing. With none prepared the count is 1 and no thread waits on it.
        std::barrier<> start(static_cast<std::ptrdiff_t>(std::max<std::size_t>(prepared.size(), 1)));
        std::vector<EffectOutcome> outcomes(prepared.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < prepared.size(); ++k) {
            const std::size_t i = prepared[k];
            auto work = [&, i, k]() noexcept {
                try {
                    start.arrive_and_wait();
                    const std::uint32_t index = targets[i].gpu_index;
                    // Moved into the thread, so the controller closes as soon as this card is
                    // done.
                    OpenController controller = std::move(**preparations[i].result);
                    auto applied = apply_effect_on_controller(state, index, *controller.controller, request);
                    outcomes[k].slot = applied ? bj::object{{"gpuIndex", index}, {"ok", true}}
                                               : failed_slot(index, applied.error().text());
                } catch (...) {
                    outcomes[k].panicked = true;
                }
            };
            try {
                threads.emplace_back(std::move(work));
            } catch (...) {
                // Its place at the barrier is given up, so the others start.
                outcomes[k].panicked = true;
                start.arrive_and_drop();
            }
        }
        for (auto& t : threads) t.join();
        for (std::size_t k = 0; k < prepared.size(); ++k) {
            if (outcomes[k].panicked || !outcomes[k].slot)
                appended.push_back(bj::object{{"gpuIndex", nullptr}, {"ok", false}, {"error", kEffectPanicked}});
            else
                slots[prepared[k]] = std::move(outcomes[k].slot);
        }
    }
    // Controllers left by cards whose effect thread never ran close here.
    preparations.clear();

    // Slots follow the order of targets, whichever thread ended first. A card whose effect thread
    // ended abnormally has none: for targets 0, 1 and 2 where that befalls 1, the list is 0, 2 and
    // then an entry with a null gpuIndex.
    std::vector<bj::object> results;
    for (auto& s : slots)
        if (s) results.push_back(std::move(*s));
    for (auto& a : appended) results.push_back(std::move(a));

    std::vector<std::pair<LedGpuIdentity, rgb::EffectRequest>> pairs;
    for (const auto& r : results) {
        if (!r.at("ok").as_bool()) continue;
        const auto& gi = r.at("gpuIndex");
        if (!gi.is_number()) continue;
        if (auto it = identities.find(static_cast<std::uint32_t>(gi.to_number<std::uint64_t>()));
            it != identities.end())
            pairs.emplace_back(it->second, request);
    }
    std::optional<std::string> save_error;
    // One save covers all cards, so save_error holds for each applied card alike; with none
    // applied, no save is made.
    if (!pairs.empty()) {
        if (auto saved = persist_led_effects(manifest_path, pairs); !saved) {
            save_error = saved.error();
            CRVN_WARN(kLedLogTarget, "LED effects applied but local state could not be saved", {"error", *save_error});
        }
    }
    bj::array list;
    for (auto& r : results) {
        const bool applied = r.at("ok").as_bool();
        r["applied"] = applied;
        r["durable"] = applied && !save_error;
        list.emplace_back(std::move(r));
    }
    // The outer ok is true even when every card failed; the outcome per card is in results.
    bj::object reply{
        {"ok", true}, {"intent", "effect_batch"}, {"effect", request.effect}, {"results", std::move(list)}};
    reply["durable"] = !save_error;
    if (save_error) reply["persistenceError"] = *save_error;
    return reply;
}

}  // namespace corvane::led
