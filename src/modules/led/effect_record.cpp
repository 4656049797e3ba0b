/*
 * Converts between a card identity with its effect request and the JSON object stored for that
 * card, using one normalization of the identity for both directions. Writing copies the effect
 * name as given and spells colours as hex text. Reading decodes the object strictly, then
 * normalizes the identity, refuses locate, parses the colours and checks the ranges, and the first
 * failure ends it with an error text. The functions keep no state between calls. Whether a
 * controller supports the effect is not decided here, only whether the record is well formed.
 */
#include "modules/led/effect_record.h"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "json/decode.h"
#include "rgb/color.h"

namespace corvane::led {

namespace bj = boost::json;

namespace {

// The reader gets back an index into this table, so "left" must stay at position 0:
// validate_persisted_effect maps 0 to Left and any other index to Right.
constexpr std::string_view kDirections[] = {"left", "right"};

bool is_locate(std::string_view effect) { return text::iequals_ascii(effect, "locate"); }

// Two lowercase digits per channel without a prefix: r=255, g=0, b=10 gives "ff000a".
std::string hex(rgb::RgbColor c) { return fmt::format("{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

}  // namespace

std::expected<LedGpuIdentity, std::string> normalize_led_identity(LedGpuIdentity id) {
    LedGpuIdentity out;
    if (id.gpu_uuid) {
        std::string uuid(text::trim(*id.gpu_uuid));
        // A uuid of blanks counts as absent. Kept as an empty string, it would make two unrelated
        // cards equal in same_led_card, which looks at nothing else once both sides carry a uuid.
        if (!uuid.empty()) out.gpu_uuid = std::move(uuid);
    }
    out.pci_bdf = std::string(text::trim(id.pci_bdf));
    out.gpu_name = std::string(text::trim(id.gpu_name));
    out.vendor = std::string(text::trim(id.vendor));
    if (out.pci_bdf.empty() || out.gpu_name.empty() || out.vendor.empty())
        return std::unexpected(std::string("LED identity requires a PCI address, GPU name and vendor"));
    return out;
}

bool same_led_card(const LedGpuIdentity& a, const LedGpuIdentity& b) {
    // With a uuid on both sides nothing else is compared: a card moved to another slot still
    // matches, and a different card in the old slot does not.
    if (a.gpu_uuid && b.gpu_uuid) return *a.gpu_uuid == *b.gpu_uuid;
    return a.pci_bdf == b.pci_bdf && a.gpu_name == b.gpu_name && a.vendor == b.vendor;
}

std::expected<bj::object, std::string> persisted_effect_json(const LedGpuIdentity& identity,
                                                             const rgb::EffectRequest& request) {
    auto id = normalize_led_identity(identity);
    if (!id) return std::unexpected(id.error());
    // The comparison ignores ASCII case, so "LOCATE" is refused as well.
    if (is_locate(request.effect)) return std::unexpected(std::string("Locate is transient and cannot be persisted"));
    bj::object o;
    if (id->gpu_uuid) o["gpuUuid"] = *id->gpu_uuid;
    o["pciBdf"] = id->pci_bdf;
    o["gpuName"] = id->gpu_name;
    o["vendor"] = id->vendor;
    o["effect"] = request.effect;
    // An empty list is left out, and the reader turns a missing member back into an empty list, so
    // the round trip keeps the request unchanged.
    if (!request.colors.empty()) {
        bj::array colors;
        for (const auto& c : request.colors) colors.emplace_back(hex(c));
        o["colors"] = std::move(colors);
    }
    if (request.speed) o["speed"] = *request.speed;
    if (request.brightness) o["brightness"] = *request.brightness;
    if (request.direction) o["direction"] = *request.direction == rgb::Direction::Left ? "left" : "right";
    return o;
}

std::expected<PersistedLedEffect, std::string> validate_persisted_effect(const bj::value& entry) {
    LedGpuIdentity id;
    std::string effect;
    std::optional<std::vector<std::string>> colors;
    std::optional<std::uint8_t> speed;
    std::optional<std::uint8_t> brightness;
    std::optional<std::size_t> direction;
    auto read_direction = [](json::Input in) { return json::read_variant(in, kDirections); };
    auto read_colors = [](json::Input in) { return json::read_array(in, json::read_string); };
    // The decoder returns an error when it fails and fills the locals above through the bindings,
    // so they are used only after this test has passed.
    if (auto e = json::read_record(
            json::Input(entry), {.name = "PersistedLedEffect", .deny_unknown_fields = true},
            {
                {"gpuUuid", json::Presence::optional, json::into_optional(id.gpu_uuid, json::read_string)},
                {"pciBdf", json::Presence::required, json::into(id.pci_bdf, json::read_string)},
                {"gpuName", json::Presence::required, json::into(id.gpu_name, json::read_string)},
                {"vendor", json::Presence::required, json::into(id.vendor, json::read_string)},
                {"effect", json::Presence::required, json::into(effect, json::read_string)},
                {"colors", json::Presence::optional, json::into_optional(colors, read_colors)},
                {"speed", json::Presence::optional, json::into_optional(speed, json::read_u8)},
                {"brightness", json::Presence::optional, json::into_optional(brightness, json::read_u8)},
                {"direction", json::Presence::optional, json::into_optional(direction, read_direction)},
            }))
        return std::unexpected(e->to_string());
    // A required member may still hold only blanks. The decoder accepts that, and the
    // normalization refuses it here.
    auto normal = normalize_led_identity(std::move(id));
    if (!normal) return std::unexpected(normal.error());
    if (is_locate(effect)) return std::unexpected(std::string("Locate is transient and cannot be restored"));
    PersistedLedEffect out{std::move(*normal), {}};
    out.request.effect = std::move(effect);
    for (const auto& text : colors.value_or(std::vector<std::string>{})) {
        auto c = rgb::parse_rgb_color(text);
        if (!c) return std::unexpected(c.error().display());
        out.request.colors.push_back(*c);
    }
    // read_u8 admits up to 255, so the narrower range needs its own test: 100 passes, 101 fails,
    // and an absent value passes.
    if ((speed && *speed > 100) || (brightness && *brightness > 100))
        return std::unexpected(std::string("LED speed and brightness must be between 0 and 100"));
    out.request.speed = speed;
    out.request.brightness = brightness;
    if (direction) out.request.direction = *direction == 0 ? rgb::Direction::Left : rgb::Direction::Right;
    return out;
}

}  // namespace corvane::led
