/*
 * Reads a JSON payload into one of the LedRequest alternatives or a refusal, and turns the GPU
 * indices it names into card identities. parse_led_request picks the path by the intent text, and
 * the paths that carry an effect share parse_effect_request, a locate's restore effect included.
 * The first check that fails decides the message. Only the shape of the values is judged here, not
 * whether a card can show the effect. Selection then reads the inventory and tells an unknown
 * index, a bad payload, from a card without a usable bus id, a failure.
 */
#include "modules/led/request.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "gpu/bus_id.h"
#include "json/decode.h"
#include "rgb/color.h"

namespace corvane::led {

namespace {

namespace bj = boost::json;

// One shared instance with static lifetime, so as_object can hand out a reference instead of a
// copy.
const bj::object& empty_object() {
    static const bj::object empty;
    return empty;
}

// For an object the reference is into v itself, so v must outlive its use.
const bj::object& as_object(const bj::value& v) { return v.is_object() ? v.get_object() : empty_object(); }

// An unsigned integer below 2^32, as JSON carries it (no fraction).
std::optional<std::uint32_t> read_index(const bj::value& v) {
    // The JSON parser stores an integer as int64 when it fits and as uint64 only above that, while
    // values built in code can have either kind, so both are taken. 4294967295 passes, 4294967296
    // and -1 are refused, and 5.0 is a double and falls through to none.
    if (v.is_uint64()) {
        if (v.get_uint64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(v.get_uint64());
    }
    if (v.is_int64()) {
        const auto i = v.get_int64();
        if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

// A missing member and one of another type both give none. The view points into the string held by
// o and must not outlive it.
std::optional<std::string_view> text_member(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
}

ModuleError bad(std::string text) { return ModuleError::bad_payload(std::move(text)); }

LedResult<LedRequest> parse_batch(const bj::object& o) {
    const auto* indices = o.if_contains("gpuIndices");
    if (indices == nullptr || !indices->is_array()) return std::unexpected(bad("missing or invalid gpuIndices"));
    const auto& array = indices->get_array();
    if (array.empty() || array.size() > kMaxBatchGpus)
        return std::unexpected(bad("gpuIndices must contain between 1 and 32 GPUs"));
    EffectBatchRequest batch;
    for (const auto& element : array) {
        auto index = read_index(element);
        if (!index) return std::unexpected(bad("invalid GPU index in gpuIndices"));
        if (std::find(batch.gpu_indices.begin(), batch.gpu_indices.end(), *index) != batch.gpu_indices.end())
            return std::unexpected(bad("gpuIndices must not contain duplicates"));
        batch.gpu_indices.push_back(*index);
    }
    auto effect = parse_effect_request(o);
    if (!effect) return std::unexpected(effect.error());
    batch.effect = std::move(*effect);
    return batch;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

std::string debug_optional(const std::optional<std::string_view>& text) {
    if (!text) return "None";
    return "Some(" + json::debug_quoted(*text) + ")";
}

// Two layers carry the answer: the outer result tells whether the value is valid, the inner
// optional whether it was given at all.
LedResult<std::optional<std::uint8_t>> parse_percent(const bj::object& object, std::string_view name) {
    const auto* v = object.if_contains(name);
    if (v == nullptr) return std::optional<std::uint8_t>{};
    // 100 passes; 101, 50.5 and null are refused, since a member that is present must hold a valid
    // number. The limit of 100 makes the cast to eight bits lossless.
    if (auto n = read_index(*v); n && *n <= 100) return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*n));
    return std::unexpected(bad(fmt::format("{} must be an integer from 0 to 100", name)));
}

// The effect name only has to be a non-empty text; validate_effect later matches it, the colour
// count and the parameters against the modes of the card's controller.
LedResult<rgb::EffectRequest> parse_effect_request(const bj::value& value) {
    const bj::object& o = as_object(value);
    rgb::EffectRequest request;
    const auto effect = text_member(o, "effect");
    if (!value.is_object() || !effect || effect->empty()) return std::unexpected(bad("missing or invalid effect"));
    request.effect = std::string(*effect);
    // A missing member, or one that is not an array, leaves the list empty. Inside an array the
    // first bad element refuses the whole request.
    if (const auto* colors = o.if_contains("colors"); colors != nullptr && colors->is_array()) {
        for (const auto& c : colors->get_array()) {
            if (!c.is_string()) return std::unexpected(bad("effect colors must be hex strings"));
            auto color = rgb::parse_rgb_color(c.get_string());
            if (!color) return std::unexpected(bad(color.error().display()));
            request.colors.push_back(*color);
        }
    }
    if (const auto direction = text_member(o, "direction")) {
        if (*direction == "left")
            request.direction = rgb::Direction::Left;
        else if (*direction == "right")
            request.direction = rgb::Direction::Right;
        else
            return std::unexpected(
                bad(fmt::format("direction must be \"left\" or \"right\", got {}", json::debug_quoted(*direction))));
    }
    auto speed = parse_percent(o, "speed");
    if (!speed) return std::unexpected(speed.error());
    request.speed = *speed;
    auto brightness = parse_percent(o, "brightness");
    if (!brightness) return std::unexpected(brightness.error());
    request.brightness = *brightness;
    return request;
}

LedResult<LedRequest> parse_led_request(const bj::value& payload) {
    const bj::object& o = as_object(payload);
    // An empty optional compares unequal to any text, so a missing intent skips the batch path
    // and, once gpuIndex has been read, is refused with None in the message.
    const auto intent = text_member(o, "intent");
    if (intent == "effect_batch") return parse_batch(o);

    const auto* index_value = o.if_contains("gpuIndex");
    const auto index = index_value ? read_index(*index_value) : std::nullopt;
    if (!index) return std::unexpected(bad("missing or invalid gpuIndex"));
    // After this check intent surely holds a value, which the dereferences below rely on.
    if (intent != "locate" && intent != "clear" && intent != "effect")
        return std::unexpected(
            bad(fmt::format("intent must be \"locate\", \"clear\" or \"effect\", got {}", debug_optional(intent))));
    if (o.contains("color")) return std::unexpected(bad("locate color is fixed to static 80%-white"));

    if (*intent == "effect") {
        auto effect = parse_effect_request(payload);
        if (!effect) return std::unexpected(effect.error());
        if (o.contains("restoreEffect")) return std::unexpected(bad("restoreEffect is only valid for locate"));
        return EffectCommand{*index, std::move(*effect)};
    }
    if (*intent == "clear") {
        if (o.contains("restoreEffect")) return std::unexpected(bad("restoreEffect is only valid for locate"));
        return ClearRequest{*index};
    }
    LocateRequest locate{*index, std::nullopt};
    // A restoreEffect of null counts as present and is refused, because null is not an object with
    // an effect name.
    if (const auto* restore = o.if_contains("restoreEffect")) {
        auto effect = parse_effect_request(*restore);
        if (!effect) return std::unexpected(effect.error());
        locate.restore_effect = std::move(*effect);
    }
    return locate;
}

std::optional<std::string> inventory_led_uuid(const gpu::GpuInventoryEntry& entry) {
    // A MIG instance without a parent uuid gives none; its own uuid is not used in its place.
    const auto& uuid = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
    if (!uuid) return std::nullopt;
    std::string t = trimmed(*uuid);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<LedGpuIdentity> led_identity_from_inventory(const gpu::GpuInventoryEntry& entry) {
    auto bdf = gpu::pcie_bus_id_to_sysfs_bdf(entry.pci_bus_id);
    // Only the bus id is indispensable, since find_gpu_controller compares it with the adapters'
    // PCI addresses; a missing uuid just leaves that field empty.
    if (!bdf) return std::nullopt;
    return LedGpuIdentity{inventory_led_uuid(entry), std::move(*bdf), trimmed(entry.name), trimmed(entry.vendor)};
}

namespace {

LedResult<LedTarget> target_in(const std::vector<gpu::GpuInventoryEntry>& inventory, std::uint32_t index) {
    const auto it = std::find_if(inventory.begin(), inventory.end(), [&](const auto& e) { return e.index == index; });
    if (it == inventory.end()) return std::unexpected(bad(fmt::format("unknown GPU index {}", index)));
    auto identity = led_identity_from_inventory(*it);
    if (!identity) return std::unexpected(ModuleError::failed(fmt::format("GPU {} has no usable PCI bus id", index)));
    return LedTarget{index, std::move(*identity)};
}

}  // namespace

LedResult<LedTarget> select_led_target(const gpu::GpuBackend& gpu, std::uint32_t index) {
    auto inventory = gpu.gpu_inventory();
    if (!inventory) return std::unexpected(ModuleError::failed(inventory.error()));
    return target_in(*inventory, index);
}

// Reads the inventory once, so the indices are all resolved against the same list. Targets keep
// the order of the indices, and one index that fails discards them all.
LedResult<std::vector<LedTarget>> select_led_targets(const gpu::GpuBackend& gpu,
                                                     const std::vector<std::uint32_t>& indices) {
    auto inventory = gpu.gpu_inventory();
    if (!inventory) return std::unexpected(ModuleError::failed(inventory.error()));
    std::vector<LedTarget> targets;
    for (const auto index : indices) {
        auto target = target_in(*inventory, index);
        if (!target) return std::unexpected(target.error());
        targets.push_back(std::move(*target));
    }
    return targets;
}

}  // namespace corvane::led
