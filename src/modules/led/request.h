// "cmd:host_led" requests that carry an intent, read into an LedRequest with
// every refusal, and the cards they name selected from the GPU inventory.
// Parsing touches no hardware and changes no state; a refusal ends the
// command before any card is touched.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "gpu/gpu_backend.h"
#include "rgb/controller.h"

namespace corvane::led {

inline constexpr std::size_t kMaxBatchGpus = 32;

struct LocateRequest {
    std::uint32_t gpu_index = 0;
    std::optional<rgb::EffectRequest> restore_effect;
    friend bool operator==(const LocateRequest&, const LocateRequest&) = default;
};
struct ClearRequest {
    std::uint32_t gpu_index = 0;
    friend bool operator==(const ClearRequest&, const ClearRequest&) = default;
};
struct EffectCommand {
    std::uint32_t gpu_index = 0;
    rgb::EffectRequest effect;
    friend bool operator==(const EffectCommand&, const EffectCommand&) = default;
};
struct EffectBatchRequest {
    // 1 to 32 distinct indices, in request order.
    std::vector<std::uint32_t> gpu_indices;
    rgb::EffectRequest effect;
    friend bool operator==(const EffectBatchRequest&, const EffectBatchRequest&) = default;
};

using LedRequest = std::variant<LocateRequest, ClearRequest, EffectCommand, EffectBatchRequest>;

// How the LED layer names a card, also across restarts.
struct LedGpuIdentity {
    std::optional<std::string> gpu_uuid;
    std::string pci_bdf;  // lower-case sysfs form
    std::string gpu_name;
    std::string vendor;
    friend bool operator==(const LedGpuIdentity&, const LedGpuIdentity&) = default;
};

struct LedTarget {
    std::uint32_t gpu_index = 0;
    LedGpuIdentity identity;
    friend bool operator==(const LedTarget&, const LedTarget&) = default;
};

template <class T>
using LedResult = std::expected<T, ModuleError>;

// A payload that is not an object reads as one without members.
LedResult<LedRequest> parse_led_request(const boost::json::value& payload);
LedResult<rgb::EffectRequest> parse_effect_request(const boost::json::value& value);
LedResult<std::optional<std::uint8_t>> parse_percent(const boost::json::object& object, std::string_view name);

// None, or Some("text") with the text in its debug form.
std::string debug_optional(const std::optional<std::string_view>& text);

// The card uuid of an entry: a MIG instance's parent GPU, else its own;
// trimmed, none when missing or blank.
std::optional<std::string> inventory_led_uuid(const gpu::GpuInventoryEntry& entry);
// None when the entry's bus id does not normalise.
std::optional<LedGpuIdentity> led_identity_from_inventory(const gpu::GpuInventoryEntry& entry);

// Blocking: reads the inventory through the backend.
LedResult<LedTarget> select_led_target(const gpu::GpuBackend& gpu, std::uint32_t index);
LedResult<std::vector<LedTarget>> select_led_targets(const gpu::GpuBackend& gpu,
                                                     const std::vector<std::uint32_t>& indices);

}  // namespace corvane::led
