/*
 * Reads the saved LED effects from the worker state, matches each to a GPU in the given inventory
 * and keeps the matches in one mutex-guarded list. An effect without a usable identity or a
 * present GPU is skipped without an error. The replay only fills the list and drives no card;
 * readers get a copy, which is empty until a replay has succeeded.
 */
#include "modules/led_replay.h"

#include <mutex>

#include "base/text.h"
#include "worker_state.h"

namespace corvane::led {

namespace {

// A missing key, a value of another type and an empty string all count as absent.
std::optional<std::string> non_empty_string(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

struct ReplayedStore {
    std::mutex mutex;
    std::vector<ReplayedLedEffect> effects;
};

ReplayedStore& replayed_store() {
    static ReplayedStore store;
    return store;
}

}  // namespace

std::optional<LedEffectTarget> led_effect_target(const boost::json::value& effect) {
    if (!effect.is_object()) return std::nullopt;
    const auto& o = effect.get_object();
    LedEffectTarget target{non_empty_string(o, "gpuUuid"), non_empty_string(o, "pciBdf")};
    if (!target.gpu_uuid && !target.pci_bdf) return std::nullopt;
    return target;
}

std::optional<monitor::GpuInventoryEntry> led_effect_gpu(const LedEffectTarget& target,
                                                         const std::vector<monitor::GpuInventoryEntry>& inventory) {
    for (const auto& gpu : inventory) {
        // A saved UUID decides alone: if no GPU has it, the PCI address is not tried, so another
        // card in the same slot does not inherit the effect.
        if (target.gpu_uuid) {
            if (gpu.gpu_uuid == target.gpu_uuid) return gpu;
        } else if (gpu.pci_bus_id && text::iequals_ascii(*gpu.pci_bus_id, *target.pci_bdf)) {
            return gpu;
        }
    }
    return std::nullopt;
}

std::vector<ReplayedLedEffect> replayed_led_effects() {
    auto& store = replayed_store();
    std::lock_guard lock(store.mutex);
    return store.effects;
}

std::expected<std::size_t, IoError> durable_led_replay(const std::filesystem::path& manifest_path,
                                                       const std::vector<monitor::GpuInventoryEntry>& inventory) {
    auto guard = worker_state_lock().lock();
    if (!guard) return std::unexpected(IoError::other("worker state lock poisoned"));
    auto state = load_worker_state(worker_state_path(manifest_path));
    if (!state) return std::unexpected(state.error());
    std::vector<ReplayedLedEffect> replayed;
    for (const auto& effect : state->led_effects) {
        auto target = led_effect_target(effect);
        if (!target) continue;
        // get_object cannot throw here, because led_effect_target gives a target only for JSON
        // objects.
        if (auto gpu = led_effect_gpu(*target, inventory)) replayed.push_back({std::move(*gpu), effect.get_object()});
    }
    const std::size_t count = replayed.size();
    auto& store = replayed_store();
    std::lock_guard lock(store.mutex);
    // Replaces the whole list, so a repeated replay adds no duplicates; a failed load returns
    // earlier and leaves the old list.
    store.effects = std::move(replayed);
    return count;
}

}  // namespace corvane::led
