// EVGA Pascal, Turing, Ampere and GP102. Pascal and Turing are register chips
// that read their state back; Ampere takes framed command blocks; GP102 sits
// at a fixed address whatever address identified it.
#include <array>
#include <vector>

#include "rgb/controllers/factories.h"
#include "rgb/controllers/off_restore.h"
#include "rgb/controllers/register_writes.h"
#include "rgb/controllers/scales.h"

namespace corvane::rgb {
namespace {

// Split a 16-bit value for the chips, which take the low byte first. Bits above 15 are lost; the
// largest duration computed here is 20000, which fits.
std::uint8_t lo(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(std::uint32_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

// --- Pascal ------------------------------------------------------------------

constexpr std::uint8_t kPascalTag = 0xE1;
constexpr std::uint8_t kPascalMode = 0x0C;
// Snapshot and restore both walk this list, so its order is the snapshot's layout. The mode stands
// last so that restore puts the colour in place before switching mode.
constexpr std::array<std::uint8_t, 4> kPascalRegs = {0x09, 0x0A, 0x0B, kPascalMode};

constexpr RgbMode kPascalModes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
};

// Plain register chip: a colour is three writes followed by the mode, with no unlock step. Each
// operation works straight on the registers and nothing is cached between calls.
class EvgaPascal final : public RgbController {
public:
    EvgaPascal(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

    std::string_view id() const override { return "evga"; }
    std::string_view display_name() const override { return "EVGA Pascal"; }
    unsigned zones() const override { return 1; }
    RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
    std::span<const RgbMode> modes() const override { return kPascalModes; }

    RgbResult<void> set_color(RgbColor c) override { return colour_and_mode(c, 0x01); }
    // Writes the mode alone, so the colour registers keep their last values.
    RgbResult<void> off() override { return write_register(bus_, address_, kPascalMode, 0x00); }

    RgbResult<RgbSnapshot> snapshot() override {
        RgbSnapshot s{kPascalTag};
        if (auto r = read_registers(bus_, address_, kPascalRegs, s); !r) return std::unexpected(r.error());
        return s;
    }

    RgbResult<void> restore(const RgbSnapshot& snapshot) override {
        auto body = check_snapshot_tag(snapshot, kPascalTag);
        if (!body) return std::unexpected(body.error());
        // A snapshot with the right tag but too few bytes turns the lighting off and does not
        // report an error.
        if (body->size() < kPascalRegs.size()) return off();
        for (std::size_t i = 0; i < kPascalRegs.size(); ++i) {
            if (auto r = write_register(bus_, address_, kPascalRegs[i], (*body)[i]); !r) return r;
        }
        return {};
    }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kPascalModes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        const RgbColor c = select_color(effect.request.colors, 0);
        if (id == "off") return off();
        if (id == "static") return colour_and_mode(c, 0x01);
        if (id == "breathing") return colour_and_mode(c, 0x05);
        return write_register(bus_, address_, kPascalMode, 0x02);  // rainbow
    }

private:
    RgbResult<void> colour_and_mode(RgbColor c, std::uint8_t mode) {
        return write_registers(bus_, address_, {{0x09, c.r}, {0x0A, c.g}, {0x0B, c.b}, {kPascalMode, mode}});
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

// --- Turing: every operation inside an unlock/close frame --------------------

constexpr std::uint8_t kTuringTag = 0xE2;
// Also the first of the 22 consecutive registers that a snapshot covers.
constexpr std::uint8_t kTuringMode = 0x60;
constexpr std::uint8_t kTuringExtra = 0x19;

constexpr RgbMode kTuringModes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"flashing", "Flashing", 1, 2, true, true, false},
};

// 0x19, then 0x60 ... 0x75.
constexpr std::array<std::uint8_t, 23> turing_state_regs() {
    std::array<std::uint8_t, 23> regs{};
    regs[0] = kTuringExtra;
    // Index 0 is taken by 0x19, so the run fills entries 1 to 22, ending at 0x60 + 21 = 0x75.
    for (std::uint8_t i = 0; i < 22; ++i) regs[1 + i] = static_cast<std::uint8_t>(kTuringMode + i);
    return regs;
}
constexpr std::array<std::uint8_t, 23> kTuringStateRegs = turing_state_regs();

// Register chip that takes changes inside a frame. The public operations, snapshot included, hand
// a body to framed, which unlocks before it and commits and closes after it. colours_and_mode is
// the body for colours and effects; restore replays the saved registers instead.
class EvgaTuring final : public RgbController {
public:
    EvgaTuring(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

    std::string_view id() const override { return "evga"; }
    std::string_view display_name() const override { return "EVGA Turing"; }
    unsigned zones() const override { return 1; }
    RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
    std::span<const RgbMode> modes() const override { return kTuringModes; }

    RgbResult<void> set_color(RgbColor c) override {
        // Brightness 0x64 is 100. The second colour is black, and the empty timing list leaves the
        // timing registers untouched.
        return framed([&] { return colours_and_mode(c, 0x64, kBlack, 0x64, 0x01, {}); });
    }
    RgbResult<void> off() override {
        // Clears both colours and their brightness as well as the mode, so the previous colour
        // does not remain in the registers.
        return framed([&] { return colours_and_mode(kBlack, 0x00, kBlack, 0x00, 0x00, {}); });
    }

    RgbResult<RgbSnapshot> snapshot() override {
        RgbSnapshot s{kTuringTag};
        // The body fills s through the reference capture. If a read fails, the error is returned
        // and the partly filled snapshot is discarded.
        auto r = framed([&] { return read_registers(bus_, address_, kTuringStateRegs, s); });
        if (!r) return std::unexpected(r.error());
        return s;
    }

    RgbResult<void> restore(const RgbSnapshot& snapshot) override {
        auto body = check_snapshot_tag(snapshot, kTuringTag);
        if (!body) return std::unexpected(body.error());
        // Falls back to off outside the frame below, because off opens a frame of its own.
        if (body->size() < kTuringStateRegs.size()) return off();
        // The return type is spelled out because the compiler cannot deduce one from the bare
        // braces at the end.
        return framed([&]() -> RgbResult<void> {
            for (std::size_t i = 0; i < kTuringStateRegs.size(); ++i) {
                if (auto r = write_register(bus_, address_, kTuringStateRegs[i], (*body)[i]); !r) return r;
            }
            return {};
        });
    }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kTuringModes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        if (id == "off") return off();
        // Each mode left after "off" has the brightness flag, so find_mode has ensured the value
        // is present and the fallback is not used.
        const std::uint8_t b = percent_byte(brightness_or(effect.params, 0));
        const auto& colors = effect.request.colors;
        const RgbColor c0 = select_color(colors, 0);
        if (id == "static") return framed([&] { return colours_and_mode(c0, b, kBlack, b, 0x01, {}); });
        if (id == "spectrum-cycle") return framed([&] { return colours_and_mode(kBlack, b, kBlack, b, 0x0F, {}); });

        // When one colour is given, select_color repeats it, so both halves of the effect show the
        // same colour.
        const RgbColor c1 = select_color(colors, 1);
        const std::uint8_t s = speed_or(effect.params, 0);
        std::vector<RegisterWrite> timing;
        // Queues a 16-bit value as two register writes, low byte at reg and high byte at the next
        // register. 1250 is 0x04E2, so put(0x74, 1250) stores 0xE2 in 0x74 and 0x04 in 0x75.
        auto put = [&](std::uint8_t reg, std::uint32_t v) {
            timing.push_back({reg, lo(v)});
            timing.push_back({static_cast<std::uint8_t>(reg + 1), hi(v)});
        };
        std::uint8_t code = 0;
        if (id == "breathing") {
            // A faster setting gives a smaller value: 1250 at 0%, 750 at 50% and 250 at 100%.
            // Breathing puts the same value in all five register pairs.
            const std::uint32_t t = scale_percent(s, 1250, -10, 1);
            for (std::uint8_t reg : {0x74, 0x64, 0x68, 0x62, 0x66}) put(reg, t);
            code = 0x22;
        } else {  // flashing
            // Runs from 2500 at 0% down to 500 at 100%. Unlike breathing, the pairs at 0x64 and
            // 0x62 are set to 0, which overwrites anything an earlier breathing effect left there.
            const std::uint32_t t = scale_percent(s, 2500, -20, 1);
            put(0x74, t);
            put(0x64, 0);
            put(0x68, t);
            put(0x62, 0);
            put(0x66, t);
            code = 0x33;
        }
        // The first transfer happens here, once all values are worked out, so the frame stays open
        // no longer than the writes need.
        return framed([&] { return colours_and_mode(c0, b, c1, b, code, timing); });
    }

private:
    // Unlock, the body, then commit and close. A failure inside stops at once
    // and leaves the chip unlocked: nothing after a failed transfer is sent.
    template <class Body>
    RgbResult<void> framed(Body&& body) {
        // The four values go to the same register one after another, so their order is the unlock
        // sequence; they cannot be merged or sorted.
        if (auto r = write_registers(bus_, address_, {{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}}); !r) {
            return r;
        }
        if (auto r = body(); !r) return r;
        return write_registers(bus_, address_, {{0x08, 0x01}, {0x0E, 0xF0}, {0x0E, 0xE0}});
    }

    // Meant to run inside framed. Both colours go first, then the timing, and the mode last, so
    // the mode is not written unless everything it relies on has been.
    RgbResult<void> colours_and_mode(RgbColor a, std::uint8_t a_bright, RgbColor b, std::uint8_t b_bright,
                                     std::uint8_t mode, std::span<const RegisterWrite> timing) {
        if (auto r = write_registers(bus_, address_,
                                     {{0x6C, a.r},
                                      {0x6D, a.g},
                                      {0x6E, a.b},
                                      {0x6F, a_bright},
                                      {0x70, b.r},
                                      {0x71, b.g},
                                      {0x72, b.b},
                                      {0x73, b_bright}});
            !r) {
            return r;
        }
        if (auto r = write_registers(bus_, address_, timing); !r) return r;
        return write_register(bus_, address_, kTuringMode, mode);
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

// --- Ampere: unlock block, command blocks, commit block ----------------------

constexpr RgbMode kAmpereModes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"color-cycle", "Color Cycle", 2, 7, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
    {"wave", "Wave", 1, 1, true, true, false},
    {"star", "Star", 0, 0, true, true, false},
    {"color-stack", "Color Stack", 2, 7, true, true, true},
};

// Equals the colors_max of color-cycle and color-stack in the table above. The slot block has a
// fixed size, so the two must change together.
constexpr std::size_t kAmpereSlots = 7;

// Builds command blocks and leaves sending to run, which wraps them between unlock and commit. In
// each block the second byte counts the bytes after it: 0xC1, 0x04 is followed by brightness and
// three colour bytes. A block that gains or loses a byte needs that count changed too.
class EvgaAmpere final : public OffRestoreController {
public:
    EvgaAmpere(I2cBus& bus, std::uint8_t address) : OffRestoreController({0xE3}), bus_(bus), address_(address) {}

    std::string_view id() const override { return "evga"; }
    std::string_view display_name() const override { return "EVGA Ampere"; }
    unsigned zones() const override { return 1; }
    std::span<const RgbMode> modes() const override { return kAmpereModes; }

    RgbResult<void> set_color(RgbColor c) override { return run({{0xC1, 0x04, 0xFF, c.r, c.g, c.b}}, 0x01); }
    // Black in mode 0x01, whereas the "off" effect in apply commits mode 0x00.
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kAmpereModes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        // No command blocks: the unlock is followed directly by the commit.
        if (id == "off") return run({}, 0x00);

        const auto& colors = effect.request.colors;
        const std::uint8_t B = scaled_byte(brightness_or(effect.params, 0), 255);
        const std::uint8_t s = speed_or(effect.params, 0);
        // Falls from 20000 at 0% to 1000 at 100%. At 50% it is 10500, or 0x2904, sent as 0x04,
        // 0x29. For static the speed is absent and this value goes unused.
        const std::uint32_t t = scale_percent(s, 20000, -190, 1);
        const RgbColor c0 = select_color(colors, 0);
        if (id == "static") return run({{0xC1, 0x04, B, c0.r, c0.g, c0.b}}, 0x01);
        if (id == "breathing") {
            const RgbColor c1 = select_color(colors, 1);
            return run({{0xC5, 0x09, B, c0.r, c0.g, c0.b, c1.r, c1.g, c1.b, lo(t), hi(t)}}, 0x02);
        }
        if (id == "spectrum-cycle") return run({{0xC9, 0x03, B, lo(t), hi(t)}}, 0x03);
        if (id == "rainbow-wave") return run({{0xD1, 0x03, B, lo(t), hi(t)}}, 0x05);
        if (id == "wave") {
            // Wave has a range of its own, from 355 at 0% to 10 at 100%; 50% gives 182.5, rounded
            // up to 183.
            const std::uint32_t w = scale_percent(s, 35500, -345, 100);
            return run({{0xD5, 0x06, B, c0.r, c0.g, c0.b, lo(w), hi(w)}}, 0x06);
        }
        if (id == "star") {
            // Half the range of t: 10000 at 0% down to 500 at 100%.
            const std::uint32_t st = scale_percent(s, 10000, -95, 1);
            return run({{0xD9, 0x03, B, lo(st), hi(st)}}, 0x07);
        }
        // color-cycle and color-stack: a colour count, then seven slots.
        const std::size_t given = std::min(colors.size(), kAmpereSlots);
        // Counts the colours actually given, not the padded slots; the limit of seven makes the
        // cast lossless.
        const auto n = static_cast<std::uint8_t>(given);
        auto slots = [&](std::uint8_t reg) {
            // 0x1E is 30: seven slots of four bytes plus two for the duration. This holds only
            // because unused slots are padded.
            Bytes block{reg, 0x1E};
            for (std::size_t i = 0; i < kAmpereSlots; ++i) {
                if (i < given) {
                    block.insert(block.end(), {B, colors[i].r, colors[i].g, colors[i].b});
                } else {
                    // Padding fills the brightness byte as well as the colour. With three colours
                    // given, slots 3 to 6 are all 0xFF.
                    block.insert(block.end(), {0xFF, 0xFF, 0xFF, 0xFF});
                }
            }
            block.insert(block.end(), {lo(t), hi(t)});
            return block;
        };
        // The block carrying the colour count goes out before the slots it describes.
        if (id == "color-cycle") return run({{0xE5, 0x04, n, 0xFF, 0xFF, 0xFF}, slots(0xCD)}, 0x04);
        // Left is 1 here, the reverse of the ENE controller, where Right is 1.
        const std::uint8_t dir = effect.params.direction == Direction::Left ? 0x01 : 0x00;
        return run({{0xE6, 0x04, n, 0xFF, 0xFF, 0xFF}, {0xEB, 0x04, dir, 0xFF, 0xFF, 0xFF}, slots(0xDD)}, 0x08);
    }

private:
    // Unlock, the command blocks, then the commit naming the mode.
    RgbResult<void> run(std::initializer_list<Bytes> blocks, std::uint8_t mode) {
        static constexpr std::uint8_t kUnlock[] = {0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15};
        if (auto r = bus_.write(address_, kUnlock); !r) return r;
        // A failed block returns before the commit, so the chip has then been unlocked and perhaps
        // partly written, but no mode has been committed.
        for (const Bytes& block : blocks) {
            if (auto r = bus_.write(address_, block); !r) return r;
        }
        const std::uint8_t commit[] = {0xC0, 0x09, mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
        return bus_.write(address_, commit);
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

// --- GP102: fixed address 0x4A ------------------------------------------------

constexpr std::uint8_t kGp102Address = 0x4A;

constexpr RgbMode kGp102Modes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
};

// Takes no address, because all its writes go to kGp102Address. It has a single solid colour: both
// modes end in set_color, with black for "off".
class EvgaGp102 final : public OffRestoreController {
public:
    explicit EvgaGp102(I2cBus& bus) : OffRestoreController({0xE4}), bus_(bus) {}

    std::string_view id() const override { return "evga"; }
    std::string_view display_name() const override { return "EVGA GP102"; }
    unsigned zones() const override { return 1; }
    std::span<const RgbMode> modes() const override { return kGp102Modes; }

    RgbResult<void> set_color(RgbColor c) override {
        // The colour registers are written between the 0x0E writes that open and close the
        // sequence, so the list order matters. 0x0C is set before the opening.
        return write_registers(
            bus_, kGp102Address,
            {{0x0C, 0x01}, {0x0E, 0xE5}, {0x0E, 0xE9}, {0x09, c.r}, {0x0A, c.g}, {0x0B, c.b}, {0x0E, 0xE0}});
    }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kGp102Modes, effect);
        if (!mode) return std::unexpected(mode.error());
        // "direct" is the one other entry in the table, so whatever is not "off" is a plain
        // colour.
        if ((*mode)->id == "off") return off();
        return set_color(select_color(effect.request.colors, 0));
    }

private:
    I2cBus& bus_;
};

}  // namespace

std::unique_ptr<RgbController> make_evga_pascal(const ControllerSetup& setup) {
    return std::make_unique<EvgaPascal>(setup.bus, setup.address);
}
std::unique_ptr<RgbController> make_evga_turing(const ControllerSetup& setup) {
    return std::make_unique<EvgaTuring>(setup.bus, setup.address);
}
std::unique_ptr<RgbController> make_evga_ampere(const ControllerSetup& setup) {
    return std::make_unique<EvgaAmpere>(setup.bus, setup.address);
}
std::unique_ptr<RgbController> make_evga_gp102(const ControllerSetup& setup) {
    // setup.address is left out on purpose: the address that identified the chip need not be the
    // one it is driven at.
    return std::make_unique<EvgaGp102>(setup.bus);
}

}  // namespace corvane::rgb
