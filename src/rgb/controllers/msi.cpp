// MSI GPU RGB in two generations at the same address: v1 reads its state
// back; v2 (ITE9) cannot, and needs 20 ms after every write.
#include <array>
#include <chrono>
#include <utility>

#include "rgb/controllers/factories.h"
#include "rgb/controllers/off_restore.h"
#include "rgb/controllers/register_writes.h"
#include "rgb/controllers/scales.h"

namespace corvane::rgb {
namespace {

// Both generations put this byte first in their snapshots, so each one's restore() accepts the
// other's snapshot. The version byte after it tells them apart, and MsiV1 is the one that looks at
// it.
constexpr std::uint8_t kTag = 0x33;
constexpr std::uint8_t kMode = 0x22, kBrightness = 0x36, kSpeed = 0x38;
// Each is the first of three consecutive registers for red, green and blue, so kColour1 covers
// 0x30 to 0x32. The v2 colour slots use kColour2 differently: there kColour2 plus an index selects
// a whole colour.
constexpr std::uint8_t kColour1 = 0x30, kColour2 = 0x27, kColour3 = 0x2A;
constexpr std::uint8_t kStatic = 0x13, kOff = 0x01;

// A higher percentage gives a smaller code: 0 to 24 becomes 4, 25 to 74 becomes 2, and 75 upwards
// becomes 1. The value 3 is not produced.
std::uint8_t msi_speed(std::uint8_t s) {
    if (s < 25) return 4;
    if (s < 75) return 2;
    return 1;
}

struct ModeCode {
    std::string_view id;
    std::uint8_t code;
};
// These codes also serve v2 for the ids that kV2Overrides does not list, so changing one here can
// change both generations.
constexpr ModeCode kV1Codes[] = {
    {"off", 0x01},        {"static", 0x13},    {"flashing", 0x02}, {"double-flashing", 0x03}, {"breathing", 0x04},
    {"patrolling", 0x05}, {"streaming", 0x06}, {"magic", 0x07},    {"rainbow", 0x08},         {"flowing", 0x09},
    {"rhythm", 0x0B},     {"stack", 0x0D},     {"whirling", 0x0F}, {"twisting", 0x11},        {"fade-in", 0x14},
    {"lightning", 0x15},  {"meteor", 0x16},    {"raindrop", 0x1A}, {"laminating", 0x1D},      {"wave", 0x1F},
};
// v2 changes three codes and adds colour cycling.
constexpr ModeCode kV2Overrides[] = {{"color-cycle", 0x07}, {"rainbow-wave", 0x08}, {"wave", 0x08}};

// The overrides must be searched first because "wave" is in both tables: v2 gets 0x08, v1 gets
// 0x1F. In v2 "magic" and "color-cycle" share 0x07, and "rainbow-wave" and "wave" share 0x08, so
// the code alone does not identify the mode; MsiV2::apply separates them through bit 0 of
// kV2Flags.
std::uint8_t mode_code(std::string_view id, bool v2) {
    if (v2) {
        for (const ModeCode& m : kV2Overrides) {
            if (m.id == id) return m.code;
        }
    }
    for (const ModeCode& m : kV1Codes) {
        if (m.id == id) return m.code;
    }
    return kOff;  // every listed mode has a code; unreachable for validated effects
}

// --- v1 ----------------------------------------------------------------------

constexpr RgbMode mv1(std::string_view id, std::string_view name) { return {id, name, 1, 3, true, true, false}; }
constexpr RgbMode kV1Modes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 3, false, true, false},
    {"rainbow", "Rainbow", 0, 0, true, true, false},
    mv1("raindrop", "Raindrop"),
    {"magic", "Magic", 0, 0, true, true, false},
    mv1("patrolling", "Patrolling"),
    {"streaming", "Streaming", 0, 0, true, true, false},
    {"lightning", "Lightning", 0, 0, true, true, false},
    mv1("wave", "Wave"),
    mv1("meteor", "Meteor"),
    mv1("stack", "Stack"),
    mv1("rhythm", "Rhythm"),
    mv1("flowing", "Flowing"),
    mv1("whirling", "Whirling"),
    mv1("twisting", "Twisting"),
    mv1("laminating", "Laminating"),
    mv1("fade-in", "Fade In"),
    mv1("breathing", "Breathing"),
    mv1("flashing", "Flashing"),
    mv1("double-flashing", "Double Flashing"),
};

// 0x30-0x32, 0x27-0x29, 0x2A-0x2C, then mode, brightness, speed.
constexpr std::array<std::uint8_t, 12> kV1SnapshotRegs = {0x30, 0x31, 0x32, 0x27,  0x28,        0x29,
                                                          0x2A, 0x2B, 0x2C, kMode, kBrightness, kSpeed};
// Stored as the second snapshot byte. It must stay different from the 0x00 in the MsiV2 marker,
// and a change to the snapshot layout needs a new value so that restore() does not misread older
// bytes.
constexpr std::uint8_t kV1SnapshotVersion = 0x01;

// Drives the v1 chip through plain register writes without pauses. Each sequence, even the one in
// snapshot(), starts by writing 0 to register 0x26, and those that change the light end with the
// mode.
class MsiV1 final : public RgbController {
public:
    MsiV1(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

    std::string_view id() const override { return "msi"; }
    std::string_view display_name() const override { return "MSI-GPU (v1)"; }
    unsigned zones() const override { return 1; }
    RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
    std::span<const RgbMode> modes() const override { return kV1Modes; }

    // Writes only the first colour slot, at brightness 100, and leaves the speed register as it
    // was.
    RgbResult<void> set_color(RgbColor c) override {
        return write_registers(bus_, address_,
                               {{0x26, 0x00},
                                {kColour1, c.r},
                                {kColour1 + 1, c.g},
                                {kColour1 + 2, c.b},
                                {kBrightness, 0x64},
                                {kMode, kStatic}});
    }
    // Darkness here is static black, not the "off" mode code, which is used only when apply() gets
    // the "off" effect.
    RgbResult<void> off() override { return set_color(kBlack); }

    // The result has 14 bytes: tag, version, mode, brightness, speed, then the nine colour bytes.
    // Register 0x26 is written before the reads and is not part of the saved state.
    RgbResult<RgbSnapshot> snapshot() override {
        if (auto r = write_register(bus_, address_, 0x26, 0x00); !r) return std::unexpected(r.error());
        Bytes v;
        if (auto r = read_registers(bus_, address_, kV1SnapshotRegs, v); !r) return std::unexpected(r.error());
        // read_registers appends in the order of kV1SnapshotRegs, so mode, brightness and speed
        // are at 9, 10 and 11. They move to the front here, and restore() relies on that order.
        RgbSnapshot s{kTag, kV1SnapshotVersion, v[9], v[10], v[11]};
        s.insert(s.end(), v.begin(), v.begin() + 9);
        return s;
    }

    // A snapshot with a foreign tag is an error and nothing is written. One with the right tag but
    // a short body or another version ends in off(). The length test asks for 13 bytes because the
    // body starts at the version, after the tag.
    RgbResult<void> restore(const RgbSnapshot& snapshot) override {
        auto body = check_snapshot_tag(snapshot, kTag);
        if (!body) return std::unexpected(body.error());
        // An MSI v2 marker carries the same tag but version 0x00: nothing to
        // write back, so the LEDs go dark.
        if (body->size() < 13 || (*body)[0] != kV1SnapshotVersion) return off();
        const ByteSpan s = *body;
        std::vector<RegisterWrite> writes{{0x26, 0x00}};
        // Colours start at body index 4, after version, mode, brightness and speed. So s[4] goes
        // back to 0x30 and s[12] to 0x2C.
        for (std::size_t i = 0; i < 9; ++i) writes.push_back({kV1SnapshotRegs[i], s[4 + i]});
        // The mode goes last so the chip switches once its parameters are set.
        writes.push_back({kSpeed, s[3]});
        writes.push_back({kBrightness, s[2]});
        writes.push_back({kMode, s[1]});
        return write_registers(bus_, address_, writes);
    }

    // An effect that find_mode rejects returns its error before anything reaches the bus.
    // Otherwise the writes are collected first and sent as one ordered sequence, which stops at
    // the first failure and leaves the earlier writes in place.
    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kV1Modes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        std::vector<RegisterWrite> writes{{0x26, 0x00}};
        // For "off" only register 0x26 and the mode are written, so colours, brightness and speed
        // stay in the chip.
        if (id != "off") {
            if ((*mode)->colors_max > 0) {
                const auto& colors = effect.request.colors;
                const std::uint8_t bases[3] = {kColour1, kColour2, kColour3};
                // All three slots are filled whatever number of colours was requested, so no slot
                // keeps a colour from an earlier effect. select_color decides which colour each
                // slot gets.
                for (std::size_t i = 0; i < 3; ++i) {
                    const RgbColor c = select_color(colors, i);
                    writes.push_back({bases[i], c.r});
                    // Adding to a byte yields an int, and braces do not allow narrowing a runtime
                    // int, hence the cast. The sums in set_color() are constants that fit and need
                    // none.
                    writes.push_back({static_cast<std::uint8_t>(bases[i] + 1), c.g});
                    writes.push_back({static_cast<std::uint8_t>(bases[i] + 2), c.b});
                }
            }
            writes.push_back({kBrightness, percent_byte(brightness_or(effect.params, 0))});
            // Without a requested speed the register keeps its previous value.
            if (effect.params.speed) writes.push_back({kSpeed, msi_speed(*effect.params.speed)});
        }
        writes.push_back({kMode, mode_code(id, false)});
        return write_registers(bus_, address_, writes);
    }

private:
    // Borrowed, not owned: the bus must outlive the controller.
    I2cBus& bus_;
    std::uint8_t address_;
};

// --- v2 ----------------------------------------------------------------------

constexpr RgbMode kV2Modes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, true},
    {"magic", "Magic", 0, 0, true, true, false},
    {"color-cycle", "Color Cycle", 1, 3, true, true, false},
    {"patrolling", "Patrolling", 1, 3, true, true, false},
    {"streaming", "Streaming", 0, 0, true, true, false},
    {"lightning", "Lightning", 0, 0, true, true, false},
    {"wave", "Wave", 1, 3, true, true, true},
    {"meteor", "Meteor", 1, 3, true, true, false},
    {"flowing", "Flowing", 1, 3, true, true, false},
    {"whirling", "Whirling", 1, 3, true, true, false},
    {"fade-in", "Fade In", 1, 2, true, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"flashing", "Flashing", 1, 3, true, true, false},
    {"double-flashing", "Double Flashing", 1, 3, true, true, false},
};

// kV2Prepare is a value for kMode, not a register. It is written before the colours and
// parameters, and the real mode code replaces it at the end.
constexpr std::uint8_t kV2Prelude = 0x2E, kV2Flags = 0x46, kV2Prepare = 0x1C;
constexpr auto kV2Pause = std::chrono::milliseconds(20);

// Drives the v2 chip, sending each write through send() so that none skips the pause. Snapshot and
// restore come from the base class, which calls the off() defined here.
class MsiV2 final : public OffRestoreController {
public:
    // The marker has the shared tag and version 0x00. MsiV1::restore() sees that version and
    // switches off instead of writing registers.
    MsiV2(I2cBus& bus, std::uint8_t address, PauseFn pause)
        : OffRestoreController({kTag, 0x00}), bus_(bus), address_(address), pause_(std::move(pause)) {}

    std::string_view id() const override { return "msi"; }
    std::string_view display_name() const override { return "MSI-ITE9 (v2)"; }
    unsigned zones() const override { return 1; }
    std::span<const RgbMode> modes() const override { return kV2Modes; }

    // Seven writes, each followed by a 20 ms pause, make 140 ms of requested pauses for one colour
    // change.
    RgbResult<void> set_color(RgbColor c) override {
        return regs({{kV2Prelude, 0x00},
                     {kMode, kV2Prepare},
                     {kColour1, c.r},
                     {kColour1 + 1, c.g},
                     {kColour1 + 2, c.b},
                     {kBrightness, 0x64},
                     {kMode, kStatic}});
    }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kV2Modes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        // The "off" effect uses its own mode code and skips the prepare step, while off() shows
        // static black.
        if (id == "off") return regs({{kV2Prelude, 0x00}, {kMode, kOff}});

        const auto& colors = effect.request.colors;
        // From here the sequence is sent in pieces, because the later steps depend on the mode. A
        // failure in any piece returns at once, with the earlier writes already in the chip.
        if (auto r = regs({{kV2Prelude, 0x00}, {kMode, kV2Prepare}}); !r) return r;
        // A mode uses either the multi-colour slots or the kColour1 registers, not both. Modes in
        // neither slot list that take colours, such as "meteor", send only their first colour.
        const bool three_slots = id == "color-cycle" || id == "wave";
        const bool two_slots = id == "fade-in" || id == "breathing";
        const bool flags = three_slots || id == "rainbow-wave" || id == "magic";
        const bool colour1 = (*mode)->colors_max > 0 && !three_slots && !two_slots;
        if (flags) {
            // Bit 0 marks the modes that use three colour slots and bit 1 the direction left.
            // "wave" to the left gives 0x03, "rainbow-wave" to the left 0x02, and "rainbow-wave"
            // in another direction 0x00.
            std::uint8_t f = three_slots ? 0x01 : 0x00;
            if (effect.params.direction == Direction::Left) f |= 0x02;
            if (auto r = regs({{kV2Flags, f}}); !r) return r;
        }
        if (three_slots || two_slots) {
            const std::uint8_t n = three_slots ? 3 : 2;
            for (std::uint8_t i = 0; i < n; ++i) {
                const RgbColor c = select_color(colors, i);
                // One four-byte write carries a whole colour, with blue first and red last, unlike
                // the red-first registers at kColour1. Slot 2 goes to 0x29.
                const std::uint8_t slot[4] = {static_cast<std::uint8_t>(kColour2 + i), c.b, c.g, c.r};
                if (auto r = send(slot); !r) return r;
            }
        }
        if (colour1) {
            const RgbColor c = select_color(colors, 0);
            if (auto r = regs({{kColour1, c.r}, {kColour1 + 1, c.g}, {kColour1 + 2, c.b}}); !r) return r;
        }
        // Maps 0 to 100 percent onto 20 to 100, so 50 percent gives 20 + 40 = 60. Even 0 percent
        // is not dark; that takes "off".
        const auto bright = static_cast<std::uint8_t>(20 + scaled_byte(brightness_or(effect.params, 0), 80));
        if (auto r = regs({{kBrightness, bright}}); !r) return r;
        if (effect.params.speed) {
            if (auto r = regs({{kSpeed, msi_speed(*effect.params.speed)}}); !r) return r;
        }
        // The final mode code replaces kV2Prepare once the parameters are in place.
        return regs({{kMode, mode_code(id, true)}});
    }

private:
    // Every write, register pair or colour slot, is followed by the pause the
    // chip needs to take it.
    RgbResult<void> send(ByteSpan bytes) {
        // A failed write returns without pausing.
        if (auto r = bus_.write(address_, bytes); !r) return r;
        pause_(kV2Pause);
        return {};
    }
    // Each pair is its own two-byte transfer with its own pause. The shared write_registers()
    // would send them back to back.
    RgbResult<void> regs(std::initializer_list<RegisterWrite> writes) {
        for (const RegisterWrite& w : writes) {
            const std::uint8_t pair[2] = {w.reg, w.value};
            if (auto r = send(pair); !r) return r;
        }
        return {};
    }

    I2cBus& bus_;
    std::uint8_t address_;
    PauseFn pause_;
};

}  // namespace

std::unique_ptr<RgbController> make_msi_v1(const ControllerSetup& setup) {
    return std::make_unique<MsiV1>(setup.bus, setup.address);
}
std::unique_ptr<RgbController> make_msi_v2(const ControllerSetup& setup) {
    // An empty pause function would throw when called, so the blocking sleep takes its place. The
    // controller therefore always has a callable pause.
    PauseFn pause = setup.pause ? setup.pause : PauseFn(sleep_pause_blocking);
    return std::make_unique<MsiV2>(setup.bus, setup.address, std::move(pause));
}

}  // namespace corvane::rgb
