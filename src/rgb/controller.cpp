/*
 * Implements the rules that the chip controllers share, along with the fixed texts for their
 * enums. A controller's apply passes its mode table to find_mode, takes colours through
 * select_color and turns percentages into register values with scale_percent; its restore passes
 * the snapshot through check_snapshot_tag before writing. Nothing here keeps state or touches the
 * bus, so the results depend on the arguments alone.
 */
#include "rgb/controller.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace corvane::rgb {

std::string_view effect_form_text(const EffectParams& p) {
    static constexpr std::array<std::string_view, 8> texts = {
        "none",      "speed",           "brightness",           "speed+brightness",
        "direction", "speed+direction", "brightness+direction", "speed+brightness+direction",
    };
    // Presence is what counts, so a speed of 0 still sets its bit. Speed and direction without
    // brightness give 1 + 4 = 5, "speed+direction"; the table above must keep this bit order.
    const unsigned index = (p.speed ? 1u : 0u) | (p.brightness ? 2u : 0u) | (p.direction ? 4u : 0u);
    return texts[index];
}

bool form_matches(const RgbMode& mode, const EffectParams& p) {
    return mode.speed == p.speed.has_value() && mode.brightness == p.brightness.has_value() &&
           mode.direction == p.direction.has_value();
}

std::string_view restore_capability_text(RestoreCapability c) {
    return c == RestoreCapability::Exact ? "exact" : "off";
}

namespace {

// Indexed by the enum's numeric value, so the order here must follow ControllerKind.
constexpr std::array<std::string_view, kControllerKindCount> kKindNames = {
    "EneGpu",
    "AuraGpuDirect",
    "MsiGpu",
    "MsiGpuV2",
    "GigabyteFusionGpu",
    "GigabyteFusion2Gpu",
    "GigabyteFusion2Blackwell",
    "EvgaGpuV1",
    "EvgaGpuV2",
    "EvgaGpuV3",
    "EvgaGp102",
    "PnyGpu",
    "PnyLovelace",
    "PnyArgbEpicX",
    "GalaxV1",
    "GalaxV2",
    "Colorful",
};

}  // namespace

std::string_view controller_kind_name(ControllerKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKindNames.size() ? kKindNames[index] : std::string_view("?");
}

std::optional<ControllerKind> controller_kind_from_u8(std::uint8_t value) {
    // The range check alone is enough because the kinds run from 0 to 16 without a gap.
    if (value >= kControllerKindCount) return std::nullopt;
    return static_cast<ControllerKind>(value);
}

bool identifies_by_writing(ControllerKind kind) {
    switch (kind) {
        case ControllerKind::GigabyteFusionGpu:
        case ControllerKind::GigabyteFusion2Gpu:
        case ControllerKind::GigabyteFusion2Blackwell:
        case ControllerKind::Colorful: return true;
        default: return false;
    }
}

std::string_view match_kind_text(MatchKind m) {
    switch (m) {
        case MatchKind::ExactBoard: return "exact_board";
        case MatchKind::VendorCatalog: return "vendor_catalog";
        case MatchKind::PciSlotFallback: return "pci_slot_fallback";
    }
    return "?";
}

std::string_view identified_by_text(IdentifiedBy i) {
    return i == IdentifiedBy::Signature ? "signature" : "vendor_presence";
}

RgbResult<const RgbMode*> find_mode(std::span<const RgbMode> modes, const ValidatedEffect& effect) {
    const auto it = std::find_if(modes.begin(), modes.end(), [&](const RgbMode& m) {
        return m.id == effect.request.effect && form_matches(m, effect.params);
    });
    if (it == modes.end()) {
        return std::unexpected(
            RgbError::unsupported(fmt::format("effect \"{}\" has unexpected validated parameter form {}",
                                              effect.request.effect, effect_form_text(effect.params))));
    }
    // Points into the caller's mode table and lives no longer than that table does.
    return &*it;
}

RgbColor select_color(std::span<const RgbColor> colors, std::size_t index) {
    // Tested first because size() - 1 would wrap around on an empty span. With two colours, index
    // 5 gives colour 1.
    if (colors.empty()) return kBlack;
    return colors[std::min(index, colors.size() - 1)];
}

RgbResult<ByteSpan> check_snapshot_tag(const RgbSnapshot& snapshot, std::uint8_t tag) {
    if (snapshot.empty() || snapshot[0] != tag) {
        return std::unexpected(RgbError::unsupported("restore called with a snapshot from a different controller"));
    }
    // A view into the caller's snapshot, not a copy. Its length is not checked here; each restore
    // does that for its own layout.
    return ByteSpan(snapshot).subspan(1);
}

std::uint32_t scale_percent(std::uint8_t value, std::int32_t base, std::int32_t slope, std::int32_t divisor) {
    const std::int64_t v = std::min<std::uint8_t>(value, 100);
    // 64-bit arithmetic keeps the product and the doubling below from overflowing. For value 50,
    // base 35500, slope -345 and divisor 100 the numerator is 18250, and (36500 + 100) / 200 gives
    // 183.
    const std::int64_t numerator = std::int64_t{base} + std::int64_t{slope} * v;
    if (numerator <= 0 || divisor <= 0) return 0;
    // Halves up: floor((2n + d) / 2d) == floor(n/d + 1/2).
    return static_cast<std::uint32_t>((2 * numerator + divisor) / (2 * std::int64_t{divisor}));
}

}  // namespace corvane::rgb
