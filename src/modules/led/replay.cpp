/*
 * Reads the stored effects and applies each to the GPU that now carries its identity. The records
 * are collected under the worker-state lock, which is released before the slow I2C work begins.
 * Each record then passes through card lookup, controller discovery, validation and apply, and a
 * failure on the way costs only that record. Effects that were applied are noted in the shared
 * last_applied table.
 */
#include "modules/led/replay.h"

#include <algorithm>

#include <fmt/format.h>

#include "gpu/bus_id.h"
#include "log.h"
#include "modules/led/persist.h"
#include "modules/led/report.h"
#include "modules/led/request.h"
#include "modules/led/session.h"
#include "worker_state.h"

namespace corvane::led {

namespace {

// Returns a pointer into `inventory`, valid as long as that vector is unchanged, or null when no
// card matches.
const gpu::GpuInventoryEntry* card_of(const LedGpuIdentity& saved,
                                      const std::vector<gpu::GpuInventoryEntry>& inventory) {
    for (const auto& entry : inventory) {
        if (saved.gpu_uuid) {
            if (inventory_led_uuid(entry) == saved.gpu_uuid) return &entry;
            // A saved uuid decides alone, with no fallback to the address. This is stricter than
            // same_led_card, which compares the other fields when one side has no uuid: here an
            // entry without a uuid does not match, even in the same slot.
            continue;
        }
        auto id = led_identity_from_inventory(entry);
        if (id && id->pci_bdf == saved.pci_bdf && id->gpu_name == saved.gpu_name && id->vendor == saved.vendor)
            return &entry;
    }
    return nullptr;
}

std::expected<void, std::string> replay_one(LedState& state, const PersistedLedEffect& record,
                                            const std::vector<gpu::GpuInventoryEntry>& inventory) {
    const auto* entry = card_of(record.identity, inventory);
    if (entry == nullptr)
        return std::unexpected(fmt::format(
            "saved GPU identity is not present (uuid={}, pciBdf={})",
            debug_optional(record.identity.gpu_uuid ? std::optional<std::string_view>(*record.identity.gpu_uuid)
                                                    : std::nullopt),
            record.identity.pci_bdf));
    // The address comes from the current inventory, not from the record, because a card found by
    // its uuid may sit in another slot now.
    const auto bdf = gpu::pcie_bus_id_to_sysfs_bdf(entry->pci_bus_id);
    if (!bdf) return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", entry->index));
    auto controller = find_gpu_controller(state.env(), *bdf);
    if (!controller) return std::unexpected(controller.error().display());
    // The stored record was checked only for its form; whether this controller has the effect is
    // known only once its modes are at hand.
    auto validated = validate_effect(record.request, (*controller)->modes());
    if (!validated) return std::unexpected(validated.error().display());
    if (auto applied = (*controller)->apply(*validated); !applied) return std::unexpected(applied.error().display());
    // Reached only after the hardware took the effect, so a failed apply leaves the table as it
    // was. The key is the card's present index.
    auto tables = state.lock_tables();
    tables->last_applied.insert_or_assign(entry->index, record.request);
    return {};
}

}  // namespace

std::expected<std::size_t, std::string> replay_durable_led_effects(const std::filesystem::path& manifest_path,
                                                                   const std::vector<gpu::GpuInventoryEntry>& inventory,
                                                                   LedState& state) {
    std::vector<PersistedLedEffect> records;
    {
        auto guard = worker_state_lock().lock();
        if (!guard) return std::unexpected(std::string("worker state lock poisoned"));
        auto loaded = load_worker_state(worker_state_path(manifest_path));
        if (!loaded) return std::unexpected(loaded.error().text());
        const auto& repeats = loaded->led_effects_with_repeats;
        for (std::size_t i = 0; i < loaded->led_effects.size(); ++i) {
            // The parsed object alone does not show that a member was repeated, so the loader's
            // list of positions is consulted first, and such an entry is refused without being
            // validated.
            const auto repeat =
                std::find_if(repeats.begin(), repeats.end(), [&](const auto& r) { return r.first == i; });
            auto record = repeat != repeats.end() ? std::expected<PersistedLedEffect, std::string>(std::unexpected(
                                                        fmt::format("duplicate field `{}`", repeat->second)))
                                                  : validate_persisted_effect(loaded->led_effects[i]);
            if (!record) {
                CRVN_WARN(kLedLogTarget, "ignoring invalid durable LED state entry",
                          {"error", fmt::format("LED state entry {}: {}", i, record.error())});
                continue;
            }
            records.push_back(std::move(*record));
        }
    }
    std::size_t replayed = 0;
    // Records run in stored order. If two match the same card, both are applied and counted, and
    // the later one remains in effect.
    for (const auto& record : records) {
        if (auto done = replay_one(state, record, inventory); done) {
            ++replayed;
        } else {
            CRVN_WARN(kLedLogTarget, "could not replay durable LED effect",
                      {"gpu_uuid", record.identity.gpu_uuid ? boost::json::value(*record.identity.gpu_uuid)
                                                            : boost::json::value(nullptr)},
                      {"pci_bdf", record.identity.pci_bdf}, {"error", done.error()});
        }
    }
    return replayed;
}

}  // namespace corvane::led
