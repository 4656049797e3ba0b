// Gigabyte RGB Fusion v1, Fusion 2 and Fusion 2 Blackwell: packet chips that
// only take commands; none of them reads its state back.
#include <array>

#include "rgb/controllers/factories.h"
#include "rgb/controllers/off_restore.h"
#include "rgb/controllers/scales.h"

namespace corvane::rgb {
namespace {

// --- Fusion v1: every byte its own one-byte write ---------------------------

constexpr RgbMode kV1Modes[] = {
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
};

// The final return also catches an id without a branch, so a mode added to the table but not here
// would be sent as spectrum-cycle. The codes belong to this chip: color-cycle is 0x10 here, but
// 0x03 in fusion2_code and 0x05 in blackwell_code.
std::uint8_t fusion_v1_code(std::string_view id) {
    if (id == "static") return 0x01;
    if (id == "breathing") return 0x02;
    if (id == "flashing") return 0x04;
    if (id == "double-flashing") return 0x08;
    if (id == "color-cycle") return 0x10;
    return 0x11;  // spectrum-cycle
}

// Overrides neither snapshot nor restore; both come from the base class, as in the other two
// controllers below.
class FusionV1 final : public OffRestoreController {
public:
    FusionV1(I2cBus& bus, std::uint8_t address) : OffRestoreController({0x71}), bus_(bus), address_(address) {}

    std::string_view id() const override { return "gigabyte-fusion"; }
    std::string_view display_name() const override { return "Gigabyte Fusion v1"; }
    unsigned zones() const override { return 1; }
    std::span<const RgbMode> modes() const override { return kV1Modes; }

    // The bytes are two commands in a row, 0x40 with the colour and 0x88 with mode, speed and
    // brightness. They match what apply sends for "static" at brightness 99, which is 0x63.
    RgbResult<void> set_color(RgbColor c) override { return send({0x40, c.r, c.g, c.b, 0x88, 0x01, 0x05, 0x63}); }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kV1Modes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        const std::uint8_t speed = id == "static" ? 5 : scaled_byte(speed_or(effect.params, 0), 9);
        const std::uint8_t bright = scaled_byte(brightness_or(effect.params, 0), 99);
        const std::uint8_t code = fusion_v1_code(id);
        // Modes without a colour skip the 0x40 group, so color-cycle takes four one-byte writes
        // where breathing takes eight.
        if ((*mode)->colors_max == 0) return send({0x88, code, speed, bright});
        const RgbColor c = select_color(effect.request.colors, 0);
        return send({0x40, c.r, c.g, c.b, 0x88, code, speed, bright});
    }

private:
    // Gives up at the first failed byte, so the chip may have received only the front part of a
    // command sequence; the caller gets the error and nothing is resent.
    RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            const std::uint8_t one[1] = {b};
            if (auto r = bus_.write(address_, one); !r) return r;
        }
        return {};
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

// --- Fusion 2: per zone an 8-byte header and its colour packets -------------

constexpr RgbMode kF2Modes[] = {
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"gradient", "Gradient", 1, 1, true, true, false},
    {"wave", "Wave", 1, 1, true, true, false},
    {"color-shift", "Color Shift", 2, 8, true, true, false},
    {"tricolor", "Tricolor", 3, 3, true, true, false},
};

// As in v1, an unlisted id falls through to the last code, here tricolor. Codes do not follow the
// order of the mode table: double-flashing is 0x08, after wave.
std::uint8_t fusion2_code(std::string_view id) {
    if (id == "static") return 0x01;
    if (id == "breathing") return 0x02;
    if (id == "color-cycle") return 0x03;
    if (id == "flashing") return 0x04;
    if (id == "gradient") return 0x05;
    if (id == "color-shift") return 0x06;
    if (id == "wave") return 0x07;
    if (id == "double-flashing") return 0x08;
    return 0x0B;  // tricolor
}

constexpr unsigned kF2Zones = 5;

// Zones are numbered from 1 to 5 in the packets, and the register arithmetic in apply depends on
// that base.
class Fusion2 final : public OffRestoreController {
public:
    Fusion2(I2cBus& bus, std::uint8_t address) : OffRestoreController({0x72}), bus_(bus), address_(address) {}

    std::string_view id() const override { return "gigabyte-fusion"; }
    std::string_view display_name() const override { return "Gigabyte Fusion 2"; }
    unsigned zones() const override { return kF2Zones; }
    std::span<const RgbMode> modes() const override { return kF2Modes; }

    // Sends a header and then a colour packet for each zone, ten writes in total. An error ends
    // the loop at once, with the zones before it already changed.
    RgbResult<void> set_color(RgbColor c) override {
        for (std::uint8_t z = 1; z <= kF2Zones; ++z) {
            if (auto r = send({0x88, 0x01, 0x02, 0x63, 0x00, z, 0x00, 0x00}); !r) return r;
            if (auto r = single_colour_packet(z, 0x01, c); !r) return r;
        }
        return {};
    }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kF2Modes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        const std::uint8_t code = fusion2_code(id);
        // Static ignores the requested speed and sends a fixed 3; the other modes scale it with an
        // upper bound of 5.
        const std::uint8_t speed = id == "static" ? 3 : scaled_byte(speed_or(effect.params, 0), 5);
        const std::uint8_t bright = scaled_byte(brightness_or(effect.params, 0), 99);
        const auto& colors = effect.request.colors;
        const bool multi = id == "color-shift" || id == "tricolor";
        // Goes into byte 4 of the zone header and stays 0 for modes not named below. A color-shift
        // with five colours sends 5.
        std::uint8_t count = 0;
        if (id == "gradient") count = 8;
        if (id == "tricolor") count = 3;
        // Only eight colours fit the four packets of a zone.
        if (id == "color-shift") count = static_cast<std::uint8_t>(std::min<std::size_t>(colors.size(), 8));

        for (std::uint8_t z = 1; z <= kF2Zones; ++z) {
            if (auto r = send({0x88, code, speed, bright, count, z, 0x00, 0x00}); !r) return r;
            // The header alone is enough for this mode, since it takes no colours; the whole
            // effect is five writes.
            if (id == "color-cycle") continue;
            if (!multi) {
                if (auto r = single_colour_packet(z, code, select_color(colors, 0)); !r) return r;
                continue;
            }
            // All four packets are sent even when fewer colours were given. Tricolor has indices 0
            // to 2, yet the loop asks for 0 to 7, so it relies on select_color accepting an index
            // past the end.
            for (std::uint8_t j = 0; j < 4; ++j) {
                const RgbColor a = select_color(colors, 2 * j);
                const RgbColor b = select_color(colors, 2 * j + 1);
                // Each zone owns four consecutive registers: zone 1 uses 0xB0 to 0xB3, zone 2
                // starts at 0xB4, and the last packet of zone 5 goes to 0xB0 + 16 + 3 = 0xC3.
                const auto reg = static_cast<std::uint8_t>(0xB0 + 4 * (z - 1) + j);
                if (auto r = send({reg, code, a.r, a.g, a.b, b.r, b.g, b.b}); !r) return r;
            }
        }
        return {};
    }

private:
    // The packet shape depends on the zone. Zones 1 and 2 both write 0xB0 with the colour in both
    // slots, zone 3 writes 0xB1 with the second slot zeroed, and zones 4 and 5 use 0x40 with the
    // zone number in the packet. That last form does not carry the mode code, which reaches those
    // zones only through the header.
    RgbResult<void> single_colour_packet(std::uint8_t z, std::uint8_t code, RgbColor c) {
        if (z <= 2) return send({0xB0, code, c.r, c.g, c.b, c.r, c.g, c.b});
        if (z == 3) return send({0xB1, code, c.r, c.g, c.b, 0x00, 0x00, 0x00});
        return send({0x40, c.r, c.g, c.b, z, 0x00, 0x00, 0x00});
    }

    // Unlike the v1 sender, this puts all bytes into one bus write. The span points into the
    // caller's braced list, which lives until the call has returned.
    RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) {
        return bus_.write(address_, ByteSpan(bytes.begin(), bytes.size()));
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

// --- Fusion 2 Blackwell: one 64-byte packet per zone -------------------------

constexpr RgbMode kBwModes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, true, false},
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
};

// Off and direct share 0x00, so the code alone cannot tell them apart; apply separates them by the
// command byte.
std::uint8_t blackwell_code(std::string_view id) {
    if (id == "static") return 0x01;
    if (id == "breathing") return 0x02;
    if (id == "flashing") return 0x03;
    if (id == "double-flashing") return 0x04;
    if (id == "color-cycle") return 0x05;
    return 0x00;  // off, direct
}

constexpr std::uint8_t kBwZones = 6;
constexpr std::uint8_t kBwDirect = 0x16, kBwEffect = 0x12;

class Fusion2Blackwell final : public OffRestoreController {
public:
    Fusion2Blackwell(I2cBus& bus, std::uint8_t address) : OffRestoreController({0x75}), bus_(bus), address_(address) {}

    std::string_view id() const override { return "gigabyte-fusion"; }
    std::string_view display_name() const override { return "Gigabyte Fusion 2 Blackwell"; }
    unsigned zones() const override { return kBwZones; }
    std::span<const RgbMode> modes() const override { return kBwModes; }

    // Uses the direct command with fixed speed 3 and brightness 10, the highest level apply
    // reaches when the scaled value is 9.
    RgbResult<void> set_color(RgbColor c) override { return send_all(kBwDirect, 0x00, 3, 10, c); }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kBwModes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        // A missing speed becomes 4. A given one is shifted up by 1, so a scaled 0 is sent as 1
        // and a scaled 5 as 6.
        const std::uint8_t speed =
            effect.params.speed ? static_cast<std::uint8_t>(1 + scaled_byte(*effect.params.speed, 5)) : 4;
        const std::uint8_t bright =
            effect.params.brightness ? static_cast<std::uint8_t>(1 + scaled_byte(*effect.params.brightness, 9)) : 10;
        // Off and color-cycle take no colours, so black fills the colour bytes instead of a lookup
        // in the request. For off, that black goes out with the effect command.
        const RgbColor c = (*mode)->colors_max == 0 ? kBlack : select_color(effect.request.colors, 0);
        const std::uint8_t command = id == "direct" ? kBwDirect : kBwEffect;
        return send_all(command, blackwell_code(id), speed, bright, c);
    }

private:
    // Every zone gets the same settings in its own packet, and only byte 9 differs. Zones count
    // from 0 to 5 here, not from 1 as in Fusion2. A failed write returns immediately, leaving the
    // remaining zones unchanged.
    RgbResult<void> send_all(std::uint8_t command, std::uint8_t code, std::uint8_t speed, std::uint8_t bright,
                             RgbColor c) {
        for (std::uint8_t z = 0; z < kBwZones; ++z) {
            // The empty braces zero the whole packet, so byte 8 and bytes 10 to 63, which are not
            // set below, go out as 0 rather than as leftover stack contents.
            std::array<std::uint8_t, 64> packet{};
            packet[0] = command;
            packet[1] = 0x01;
            packet[2] = code;
            packet[3] = speed;
            packet[4] = bright;
            packet[5] = c.r;
            packet[6] = c.g;
            packet[7] = c.b;
            packet[9] = z;
            if (auto r = bus_.write(address_, packet); !r) return r;
        }
        return {};
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

}  // namespace

// As with the other two constructors here, the bus is held by reference and has to stay alive as
// long as the returned controller.
std::unique_ptr<RgbController> make_fusion_v1(const ControllerSetup& setup) {
    return std::make_unique<FusionV1>(setup.bus, setup.address);
}
std::unique_ptr<RgbController> make_fusion2(const ControllerSetup& setup) {
    return std::make_unique<Fusion2>(setup.bus, setup.address);
}
std::unique_ptr<RgbController> make_fusion2_blackwell(const ControllerSetup& setup) {
    return std::make_unique<Fusion2Blackwell>(setup.bus, setup.address);
}

}  // namespace corvane::rgb
