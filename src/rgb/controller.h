// The interface every RGB chip family implements, the records it publishes and
// the rules all implementations share.
//
// Blocking: every operation that talks to the chip issues I2C transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/color.h"
#include "rgb/error.h"
#include "rgb/i2c.h"

namespace corvane::rgb {

// One entry of a controller's mode list.
struct RgbMode {
    std::string_view id;    // effect name in commands and stored effects
    std::string_view name;  // display text
    std::uint8_t colors_min = 0;
    std::uint8_t colors_max = 0;
    bool speed = false;
    bool brightness = false;
    bool direction = false;
};

enum class Direction : std::uint8_t { Left, Right };

// The validated parameters of an effect. Which values are present is the form:
// eight forms, from "none" to "speed+brightness+direction". Speed and
// brightness are percentages, 0-100.
struct EffectParams {
    std::optional<std::uint8_t> speed;
    std::optional<std::uint8_t> brightness;
    std::optional<Direction> direction;
    friend bool operator==(const EffectParams&, const EffectParams&) = default;
};

// "none", "speed", "brightness", "direction", "speed+brightness", ...
std::string_view effect_form_text(const EffectParams& params);
// Whether the form carries exactly the values the mode's flags ask for.
bool form_matches(const RgbMode& mode, const EffectParams& params);

struct EffectRequest {
    std::string effect;
    std::vector<RgbColor> colors{};
    std::optional<std::uint8_t> speed{};
    std::optional<std::uint8_t> brightness{};
    std::optional<Direction> direction{};
    friend bool operator==(const EffectRequest&, const EffectRequest&) = default;
};

// What `apply` receives: the request (its effect id and colours are read) and
// the parameter form built to match the chosen mode.
struct ValidatedEffect {
    EffectRequest request;
    EffectParams params;
};

// Byte 0 is the controller's tag; the rest is its own.
using RgbSnapshot = Bytes;

enum class RestoreCapability : std::uint8_t { Exact, Off };
std::string_view restore_capability_text(RestoreCapability c);  // "exact", "off"

// The chip families a candidate can name; the values are the wire values.
enum class ControllerKind : std::uint8_t {
    EneGpu = 0,
    AuraGpuDirect = 1,
    MsiGpu = 2,
    MsiGpuV2 = 3,
    GigabyteFusionGpu = 4,
    GigabyteFusion2Gpu = 5,
    GigabyteFusion2Blackwell = 6,
    EvgaGpuV1 = 7,
    EvgaGpuV2 = 8,
    EvgaGpuV3 = 9,
    EvgaGp102 = 10,
    PnyGpu = 11,
    PnyLovelace = 12,
    PnyArgbEpicX = 13,
    GalaxV1 = 14,
    GalaxV2 = 15,
    Colorful = 16,
};
inline constexpr std::size_t kControllerKindCount = 17;
std::string_view controller_kind_name(ControllerKind kind);  // "EneGpu", ...
// The kind of a wire value 0-16; none for anything else.
std::optional<ControllerKind> controller_kind_from_u8(std::uint8_t value);
// Kinds whose identification writes to the chip (Fusion v1, Fusion 2, Fusion 2
// Blackwell, Colorful): tried only from an exact-board match.
bool identifies_by_writing(ControllerKind kind);

enum class MatchKind : std::uint8_t { ExactBoard = 0, VendorCatalog = 1, PciSlotFallback = 2 };
std::string_view match_kind_text(MatchKind m);  // "exact_board", "vendor_catalog", "pci_slot_fallback"

enum class IdentifiedBy : std::uint8_t { Signature = 0, VendorPresence = 1 };
std::string_view identified_by_text(IdentifiedBy i);  // "signature", "vendor_presence"

// One chip to try on an adapter.
struct RgbCandidate {
    bool validated = false;
    MatchKind match = MatchKind::PciSlotFallback;
    ControllerKind kind = ControllerKind::EneGpu;
    std::uint8_t address = 0;
    friend bool operator==(const RgbCandidate&, const RgbCandidate&) = default;
};

// A controller holds a reference to its bus (which must outlive it) and its
// address. Operations issue their transfers in the chip's documented order; the
// first failing transfer ends the operation with its `I2c` error and nothing
// after it is sent, nothing already written is undone.
class RgbController {
public:
    virtual ~RgbController() = default;
    virtual std::string_view id() const = 0;
    virtual std::string_view display_name() const = 0;
    virtual unsigned zones() const = 0;
    virtual RestoreCapability restore_capability() const = 0;
    virtual RgbResult<void> set_color(RgbColor color) = 0;
    virtual RgbResult<RgbSnapshot> snapshot() = 0;
    virtual RgbResult<void> restore(const RgbSnapshot& snapshot) = 0;
    virtual RgbResult<void> off() = 0;
    virtual std::span<const RgbMode> modes() const = 0;
    virtual RgbResult<void> apply(const ValidatedEffect& effect) = 0;
};

// --- rules shared by every implementation ------------------------------------

// The mode named by the effect id whose flags match the parameter form;
// otherwise `Unsupported` "effect \"<id>\" has unexpected validated parameter
// form <form>".
RgbResult<const RgbMode*> find_mode(std::span<const RgbMode> modes, const ValidatedEffect& effect);

// Colour number i: the last colour when fewer are given, black when none.
RgbColor select_color(std::span<const RgbColor> colors, std::size_t index);

// The bytes after the tag when byte 0 is `tag`; otherwise `Unsupported`
// "restore called with a snapshot from a different controller". Call before
// any write.
RgbResult<ByteSpan> check_snapshot_tag(const RgbSnapshot& snapshot, std::uint8_t tag);

// The one register scale: round((base + slope * min(value, 100)) / divisor),
// halves rounded up, in integer arithmetic; a negative numerator gives 0.
// Examples: round(9s/100) = scale_percent(s, 0, 9, 100); 1250 - 10s =
// scale_percent(s, 1250, -10, 1); round(355 - 3.45s) = scale_percent(s, 35500,
// -345, 100). The clamp keeps every formula inside its range even when a
// caller passes more than 100.
std::uint32_t scale_percent(std::uint8_t value, std::int32_t base, std::int32_t slope, std::int32_t divisor);

// Speed and brightness of an effect, or `fallback` when its form has none.
inline std::uint8_t speed_or(const EffectParams& p, std::uint8_t fallback) { return p.speed.value_or(fallback); }
inline std::uint8_t brightness_or(const EffectParams& p, std::uint8_t fallback) {
    return p.brightness.value_or(fallback);
}

}  // namespace corvane::rgb
