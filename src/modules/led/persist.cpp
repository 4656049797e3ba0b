/*
 * Merges a batch of effects into the worker state with a single save. The records are built before
 * the file is touched, so a bad one leaves it unchanged. The lock is taken before loading and held
 * through saving, so a change made by another holder is not overwritten.
 */
#include "modules/led/persist.h"

#include <algorithm>

#include "worker_state.h"

namespace corvane::led {

namespace bj = boost::json;

std::expected<void, std::string> persist_led_effects(
    const std::filesystem::path& manifest_path,
    const std::vector<std::pair<LedGpuIdentity, rgb::EffectRequest>>& pairs) {
    std::vector<std::pair<LedGpuIdentity, bj::object>> records;
    for (const auto& [identity, request] : pairs) {
        auto o = persisted_effect_json(identity, request);
        if (!o) return std::unexpected(o.error());
        // Dereferenced without a test because persisted_effect_json has just normalized the same
        // identity successfully.
        records.emplace_back(*normalize_led_identity(identity), std::move(*o));
    }
    auto guard = worker_state_lock().lock();
    if (!guard) return std::unexpected(std::string("worker state lock poisoned"));
    const auto path = worker_state_path(manifest_path);
    auto loaded = load_worker_state(path);
    if (!loaded) return std::unexpected(loaded.error().text());
    WorkerLocalState state = *loaded;
    const auto& repeats = state.led_effects_with_repeats;
    for (auto& [identity, object] : records) {
        bool replaced = false;
        for (std::size_t i = 0; i < state.led_effects.size(); ++i) {
            // Entries with a repeated member, like those that fail validation below, stay in place
            // and are not matched. Their positions stay right because the list only grows at its
            // end.
            if (std::any_of(repeats.begin(), repeats.end(), [&](const auto& r) { return r.first == i; })) continue;
            auto existing = validate_persisted_effect(state.led_effects[i]);
            if (!existing || !same_led_card(existing->identity, identity)) continue;
            state.led_effects[i] = object;
            replaced = true;
            break;
        }
        // Appended records are seen by later passes, so if a batch names one card twice, the later
        // effect replaces the earlier one.
        if (!replaced) state.led_effects.emplace_back(object);
    }
    // An unchanged state is still saved when the file mode is not private.
    if (state == *loaded && file_mode_is_private(path)) return {};
    if (auto saved = save_worker_state(path, state); !saved) return std::unexpected(saved.error().text());
    return {};
}

std::expected<void, std::string> persist_led_effect(const std::filesystem::path& manifest_path,
                                                    const LedGpuIdentity& identity, const rgb::EffectRequest& request) {
    return persist_led_effects(manifest_path, {{identity, request}});
}

}  // namespace corvane::led
