// Galax/KFA2 v1 and v2: register-mapped chips, every write a (register, value)
// pair. Both read their state back, so their snapshots restore exactly.
#include <array>

#include "rgb/controllers/factories.h"
#include "rgb/controllers/register_writes.h"
#include "rgb/controllers/scales.h"

namespace corvane::rgb {
namespace {

// Drives two register layouts of single-zone LED chips through two independent controllers that
// share only the three colour registers declared here. A request enters through apply, which looks
// the mode up in the class's table and turns it into register values, or through set_color, which
// off reuses with black. Saving and restoring walk one register list per class: snapshot reads the
// list and restore writes the bytes back by the same index. For the earlier state to come back,
// snapshot has to run before the first colour or mode write.
constexpr std::uint8_t kRed = 0x02, kGreen = 0x03, kBlue = 0x04;

// --- v1 ----------------------------------------------------------------------

constexpr std::uint8_t kV1Tag = 0x23;
constexpr std::uint8_t kV1ModeA = 0x05, kV1ModeB = 0x06;
// This list is the layout of a v1 snapshot: byte i belongs to entry i, so a new order changes the
// meaning of snapshots already taken. It covers the five registers GalaxV1 writes, which the Exact
// capability depends on; a register newly written by apply has to be added here as well.
constexpr std::array<std::uint8_t, 5> kV1SnapshotRegs = {kRed, kGreen, kBlue, kV1ModeA, kV1ModeB};

// apply matches these ids by string and treats whatever is left as cycle-breathing, so a new row
// needs its own branch there.
constexpr RgbMode kV1Modes[] = {
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"cycle-breathing", "Cycle Breathing", 0, 0, false, false, false},
};

class GalaxV1 final : public RgbController {
public:
    GalaxV1(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

    std::string_view id() const override { return "galax"; }
    std::string_view display_name() const override { return "Galax/KFA2 v1"; }
    unsigned zones() const override { return 1; }
    RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
    std::span<const RgbMode> modes() const override { return kV1Modes; }

    // Writes the same mode pair as "static" in apply, so a plain colour also replaces an effect
    // that was set before.
    RgbResult<void> set_color(RgbColor c) override { return colour_and_mode(c, 0x00, 0x01); }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<RgbSnapshot> snapshot() override {
        RgbSnapshot s{kV1Tag};
        if (auto r = read_registers(bus_, address_, kV1SnapshotRegs, s); !r) return std::unexpected(r.error());
        return s;
    }

    RgbResult<void> restore(const RgbSnapshot& snapshot) override {
        auto body = check_snapshot_tag(snapshot, kV1Tag);
        if (!body) return std::unexpected(body.error());
        // A snapshot too short to hold the whole state cannot be written back;
        // dark LEDs are the safe end state.
        if (body->size() < kV1SnapshotRegs.size()) return off();
        // Stops at the first failed write, which leaves the earlier registers restored and the
        // later ones as they were. Bytes beyond the fifth are ignored.
        for (std::size_t i = 0; i < kV1SnapshotRegs.size(); ++i) {
            if (auto r = write_register(bus_, address_, kV1SnapshotRegs[i], (*body)[i]); !r) return r;
        }
        return {};
    }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kV1Modes, effect);
        if (!mode) return std::unexpected(mode.error());
        const RgbColor c = select_color(effect.request.colors, 0);
        const std::string_view id = (*mode)->id;
        if (id == "static") return colour_and_mode(c, 0x00, 0x01);
        if (id == "breathing") return colour_and_mode(c, 0x04, 0x00);
        // This mode and cycle-breathing share 0x84 in the first mode register and differ only in
        // the second, 0x02 against 0x40, so both registers have to be written. The colour
        // registers keep their old values.
        if (id == "rainbow") return write_registers(bus_, address_, {{kV1ModeA, 0x84}, {kV1ModeB, 0x02}});
        return write_registers(bus_, address_, {{kV1ModeA, 0x84}, {kV1ModeB, 0x40}});  // cycle-breathing
    }

private:
    RgbResult<void> colour_and_mode(RgbColor c, std::uint8_t a, std::uint8_t b) {
        return write_registers(bus_, address_,
                               {{kRed, c.r}, {kGreen, c.g}, {kBlue, c.b}, {kV1ModeA, a}, {kV1ModeB, b}});
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

// --- v2 ----------------------------------------------------------------------

constexpr std::uint8_t kV2Tag = 0x51;
constexpr std::uint8_t kV2SpeedA = 0x21, kV2SpeedB = 0x22, kV2Sync = 0x27, kV2Brightness = 0x2D, kV2Mode = 0x30;
// Restore pairs bytes with registers by position here too, and these eight are all the registers
// GalaxV2 writes.
constexpr std::array<std::uint8_t, 8> kV2SnapshotRegs = {kRed,      kGreen,  kBlue,         kV2SpeedA,
                                                         kV2SpeedB, kV2Sync, kV2Brightness, kV2Mode};

constexpr RgbMode kV2Modes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, true, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"rainbow", "Rainbow", 0, 0, true, true, false},
    {"external-sync", "External Sync", 0, 0, false, false, false},
};

class GalaxV2 final : public RgbController {
public:
    GalaxV2(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

    std::string_view id() const override { return "galax"; }
    std::string_view display_name() const override { return "Galax/KFA2 v2"; }
    unsigned zones() const override { return 1; }
    RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
    std::span<const RgbMode> modes() const override { return kV2Modes; }

    // Clearing kV2Sync matters because external sync uses the same mode value 0x01; without it a
    // chip left in sync would stay there. The speed registers are not touched.
    RgbResult<void> set_color(RgbColor c) override {
        return write_registers(
            bus_, address_,
            {{kRed, c.r}, {kGreen, c.g}, {kBlue, c.b}, {kV2Sync, 0x00}, {kV2Mode, 0x01}, {kV2Brightness, 0x64}});
    }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<RgbSnapshot> snapshot() override {
        RgbSnapshot s{kV2Tag};
        if (auto r = read_registers(bus_, address_, kV2SnapshotRegs, s); !r) return std::unexpected(r.error());
        return s;
    }

    RgbResult<void> restore(const RgbSnapshot& snapshot) override {
        auto body = check_snapshot_tag(snapshot, kV2Tag);
        if (!body) return std::unexpected(body.error());
        // The result of off() is returned as it is, so a short snapshot counts as restored once
        // black has been written.
        if (body->size() < kV2SnapshotRegs.size()) return off();
        for (std::size_t i = 0; i < kV2SnapshotRegs.size(); ++i) {
            if (auto r = write_register(bus_, address_, kV2SnapshotRegs[i], (*body)[i]); !r) return r;
        }
        return {};
    }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kV2Modes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        // Switches off through the mode register and leaves colour, speed and brightness alone,
        // whereas off() overwrites the colour registers with black.
        if (id == "off") return write_registers(bus_, address_, {{kV2Sync, 0x00}, {kV2Mode, 0x19}});
        if (id == "external-sync") return write_registers(bus_, address_, {{kV2Sync, 0x01}, {kV2Mode, 0x01}});

        const std::uint8_t speed = scaled_byte(speed_or(effect.params, 0), 9);
        // The added 1 keeps the lowest level above zero: a scaled value of 0 becomes 1, and 2
        // becomes 3.
        const auto bright = static_cast<std::uint8_t>(1 + scaled_byte(brightness_or(effect.params, 0), 2));
        if (id == "rainbow") {
            return write_registers(
                bus_, address_,
                {{kV2SpeedA, speed}, {kV2SpeedB, speed}, {kV2Brightness, bright}, {kV2Sync, 0x00}, {kV2Mode, 0x16}});
        }
        const RgbColor c = select_color(effect.request.colors, 0);
        // Both speed registers get the same value. The conditional spells out std::uint8_t on both
        // arms because plain literals would make its type int instead of a register byte.
        return write_registers(bus_, address_,
                               {{kRed, c.r},
                                {kGreen, c.g},
                                {kBlue, c.b},
                                {kV2SpeedA, speed},
                                {kV2SpeedB, speed},
                                {kV2Brightness, bright},
                                {kV2Sync, 0x00},
                                {kV2Mode, id == "static" ? std::uint8_t{0x01} : std::uint8_t{0x02}}});
    }

private:
    I2cBus& bus_;
    std::uint8_t address_;
};

}  // namespace

// The controller keeps a reference to the bus and a copy of the address, so the bus must outlive
// it; the setup object itself is not kept.
std::unique_ptr<RgbController> make_galax_v1(const ControllerSetup& setup) {
    return std::make_unique<GalaxV1>(setup.bus, setup.address);
}
std::unique_ptr<RgbController> make_galax_v2(const ControllerSetup& setup) {
    return std::make_unique<GalaxV2>(setup.bus, setup.address);
}

}  // namespace corvane::rgb
