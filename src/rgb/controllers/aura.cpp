/*
 * Drives a chip whose colour and mode sit in four neighbouring 8-bit registers, written one at a
 * time. Solid colours and the coloured effects go through colour_and_mode, which writes the mode
 * last; snapshot reads the same four registers in the order in which restore writes them back. The
 * controller caches nothing about the chip, so each operation stands on its own. A failed transfer
 * ends the sequence and leaves the earlier registers changed.
 */
#include "rgb/controllers/aura.h"

#include <array>

#include "rgb/controllers/register_writes.h"

namespace corvane::rgb {

namespace {

constexpr std::uint8_t kRed = 0x04;
constexpr std::uint8_t kGreen = 0x05;
constexpr std::uint8_t kBlue = 0x06;
constexpr std::uint8_t kMode = 0x07;

// No entry sets a parameter flag, so find_mode refuses an effect that carries a speed, brightness
// or direction.
constexpr std::array<RgbMode, 6> kModes = {{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"flashing", "Flashing", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, false, false},
}};

class AuraController final : public RgbController {
public:
    AuraController(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

    std::string_view id() const override { return "asus-aura"; }
    std::string_view display_name() const override { return "ENE/ITE (Aura direct)"; }
    unsigned zones() const override { return 1; }
    RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
    std::span<const RgbMode> modes() const override { return kModes; }

    RgbResult<void> set_color(RgbColor c) override { return colour_and_mode(c, 1); }
    // Off is black in mode 1, the same mode as a solid colour, not a mode value of its own.
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kModes, effect);
        if (!mode) return std::unexpected(std::move(mode.error()));
        const std::string_view id = (*mode)->id;
        const RgbColor c = select_color(effect.request.colors, 0);
        if (id == "off") return off();
        if (id == "direct" || id == "static") return colour_and_mode(c, 1);
        if (id == "breathing") return colour_and_mode(c, 2);
        if (id == "flashing") return colour_and_mode(c, 3);
        // Reached by elimination: a new table entry without its own branch above would also end up
        // here.
        return write_reg(kMode, 4);  // spectrum-cycle: the chip keeps its colour
    }

    RgbResult<RgbSnapshot> snapshot() override {
        RgbSnapshot out{kAuraSnapshotTag};
        // This order fixes the snapshot layout as tag, red, green, blue, mode. Restore picks the
        // bytes by position.
        for (const std::uint8_t reg : {kRed, kGreen, kBlue, kMode}) {
            auto v = read_register(bus_, address_, reg);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(*v);
        }
        return out;
    }

    RgbResult<void> restore(const RgbSnapshot& snapshot) override {
        auto body = check_snapshot_tag(snapshot, kAuraSnapshotTag);
        if (!body) return std::unexpected(std::move(body.error()));
        const ByteSpan s = *body;
        // Checked before the first write, so a short snapshot leaves the chip as it was. Bytes
        // beyond the fourth are ignored.
        if (s.size() < 4) return std::unexpected(RgbError::unsupported("Aura snapshot too short"));
        if (auto r = write_reg(kRed, s[0]); !r) return r;
        if (auto r = write_reg(kGreen, s[1]); !r) return r;
        if (auto r = write_reg(kBlue, s[2]); !r) return r;
        return write_reg(kMode, s[3]);
    }

private:
    RgbResult<void> write_reg(std::uint8_t reg, std::uint8_t value) {
        return write_register(bus_, address_, reg, value);
    }
    // If a colour write fails, the mode register still holds its previous value.
    RgbResult<void> colour_and_mode(RgbColor c, std::uint8_t mode) {
        if (auto r = write_reg(kRed, c.r); !r) return r;
        if (auto r = write_reg(kGreen, c.g); !r) return r;
        if (auto r = write_reg(kBlue, c.b); !r) return r;
        return write_reg(kMode, mode);
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

}  // namespace

// A failed read counts as no match, so a caller cannot tell an absent chip from a different one.
bool aura_identify_blocking(I2cBus& bus, std::uint8_t address) {
    auto high = read_register(bus, address, 0x20);
    if (!high) return false;
    auto low = read_register(bus, address, 0x21);
    if (!low) return false;
    return (std::uint16_t{*high} << 8 | *low) == 0x1589;
}

std::unique_ptr<RgbController> make_aura(I2cBus& bus, std::uint8_t address) {
    return std::make_unique<AuraController>(bus, address);
}

std::span<const RgbMode> aura_modes() { return kModes; }

}  // namespace corvane::rgb
