/*
 * Identifies an ENE chip, works out where its LED colours live, and drives it through a protocol
 * that first selects a 16-bit register and then reads or writes at it. Identification yields an
 * EneLayout, which the controller keeps for its lifetime and uses to address two colour banks, one
 * for direct mode and one for effects. Mode changes are written to several registers and then
 * latched through kApply. The controller remembers whether it has put the chip in direct mode, so
 * repeated colours skip that step; apply and restore clear this memory before they touch the mode
 * registers.
 */
#include "rgb/controllers/ene.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/utf8.h"
#include "rgb/controllers/register_writes.h"

namespace corvane::rgb {

namespace {

// The four registers from here to kEffectDirection are consecutive, and snapshot walks them as one
// range. Their order decides the first four bytes after the tag.
constexpr std::uint16_t kDirectMode = 0x8020;
constexpr std::uint16_t kEffectMode = 0x8021;
constexpr std::uint16_t kEffectSpeed = 0x8022;
constexpr std::uint16_t kEffectDirection = 0x8023;
constexpr std::uint16_t kApply = 0x80A0;
constexpr std::uint16_t kName = 0x1000;
constexpr std::uint16_t kConfig = 0x1C00;
constexpr unsigned kMaxLeds = 64;

constexpr std::array<RgbMode, 10> kModes = {{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"flashing", "Flashing", 1, 1, true, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, false, false},
    {"rainbow", "Rainbow", 0, 0, true, false, true},
    {"chase-fade", "Chase Fade", 1, 1, true, false, true},
    {"chase", "Chase", 1, 1, true, false, true},
    {"random-flicker", "Random Flicker", 0, 0, true, false, false},
}};

// Gives the value for kEffectMode. "direct" has no code because apply hands it to set_color before
// reaching this lookup. An unlisted id yields 0, the same as "off", so a new mode needs an entry
// here as well as in kModes.
std::uint8_t mode_code(std::string_view id) {
    struct Code {
        std::string_view id;
        std::uint8_t code;
    };
    static constexpr std::array<Code, 9> codes = {{{"off", 0},
                                                   {"static", 1},
                                                   {"breathing", 2},
                                                   {"flashing", 3},
                                                   {"spectrum-cycle", 4},
                                                   {"rainbow", 5},
                                                   {"chase-fade", 7},
                                                   {"chase", 9},
                                                   {"random-flicker", 13}}};
    for (const auto& c : codes) {
        if (c.id == id) return c.code;
    }
    return 0;
}

// Names are compared whole. A chip listed here has its LED count in configuration byte 3; one
// listed below, or in neither list, has it in byte 2.
constexpr std::array<std::string_view, 7> kNamesCountInByte3 = {
    "AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
    "AUMA0-E6K5-0008", "AUMA0-E6K5-1113", "AUMA0-E6K5-1114",
};
constexpr std::array<std::string_view, 5> kNamesCountInByte2 = {
    "AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105", "AUMA0-E6K5-0104", "ROG STRIX ARION",
};

// The chip's command protocol over plain transfers.
class EneLink {
public:
    EneLink(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

    // Selects the register that the next read or write acts on, high byte first: 0x8020 goes out
    // as 00 80 20. Each access depends on the selection before it, so nothing else may select in
    // between.
    RgbResult<void> select(std::uint16_t reg) {
        const std::array<std::uint8_t, 3> cmd = {0x00, static_cast<std::uint8_t>(reg >> 8),
                                                 static_cast<std::uint8_t>(reg & 0xFF)};
        return bus_.write(address_, cmd);
    }
    RgbResult<void> write_byte(std::uint8_t value) {
        const std::array<std::uint8_t, 2> cmd = {0x01, value};
        return bus_.write(address_, cmd);
    }
    // Expects the first of an LED's three registers to be selected. The colour r=1, g=2, b=3 goes
    // out as 03 03 01 03 02, where the second byte is the data length.
    RgbResult<void> write_colour(RgbColor c) {
        // The chip keeps each LED as red, blue, green.
        const std::array<std::uint8_t, 5> cmd = {0x03, 3, c.r, c.b, c.g};
        return bus_.write(address_, cmd);
    }
    // Sends the bytes in the order given, without the green and blue swap of write_colour. The
    // length travels in one byte, so a block must stay within 255 bytes; restore sends three at a
    // time.
    RgbResult<void> write_block(ByteSpan block) {
        Bytes cmd{0x03, static_cast<std::uint8_t>(block.size())};
        cmd.insert(cmd.end(), block.begin(), block.end());
        return bus_.write(address_, cmd);
    }
    RgbResult<std::uint8_t> read_selected() {
        const std::array<std::uint8_t, 1> cmd = {0x81};
        auto bytes = bus_.write_read(address_, cmd, 1);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // A transfer that succeeds but returns no data reads as 0, not as an error.
        return bytes->empty() ? std::uint8_t{0} : (*bytes)[0];
    }
    RgbResult<void> write_reg(std::uint16_t reg, std::uint8_t value) {
        if (auto r = select(reg); !r) return r;
        return write_byte(value);
    }
    RgbResult<std::uint8_t> read_reg(std::uint16_t reg) {
        if (auto r = select(reg); !r) return std::unexpected(std::move(r.error()));
        return read_selected();
    }
    RgbResult<void> write_colour_at(std::uint16_t reg, RgbColor c) {
        if (auto r = select(reg); !r) return r;
        return write_colour(c);
    }

private:
    I2cBus& bus_;
    std::uint8_t address_;
};

class EneController final : public RgbController {
public:
    EneController(I2cBus& bus, std::uint8_t address, EneLayout layout)
        : link_(bus, address), layout_(std::move(layout)) {}

    std::string_view id() const override { return "asus-ene"; }
    std::string_view display_name() const override { return "ENE-6K5xx"; }
    unsigned zones() const override { return layout_.led_count; }
    RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
    std::span<const RgbMode> modes() const override { return kModes; }

    RgbResult<void> set_color(RgbColor c) override {
        // Entering direct mode costs four transfers, so it happens once. The flag is set after
        // both register writes succeed; if either fails, the next call tries again.
        if (!direct_mode_) {
            if (auto r = link_.write_reg(kDirectMode, 1); !r) return r;
            if (auto r = link_.write_reg(kApply, 1); !r) return r;
            direct_mode_ = true;
        }
        for (unsigned i = 0; i < layout_.led_count; ++i) {
            if (auto r = link_.write_colour_at(led_reg(layout_.direct_base, i), c); !r) return r;
        }
        return {};
    }

    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kModes, effect);
        if (!mode) return std::unexpected(std::move(mode.error()));
        const RgbMode& m = **mode;
        const auto colour = select_color(effect.request.colors, 0);
        if (m.id == "direct") return set_color(colour);
        // The effect's colours are written before the mode that will show them. Modes without a
        // colour, such as rainbow, leave the effect bank as it is.
        if (m.id != "off" && m.colors_max > 0) {
            for (unsigned i = 0; i < layout_.led_count; ++i) {
                if (auto r = link_.write_colour_at(led_reg(layout_.effect_base, i), colour); !r) return r;
            }
        }
        // From the first mode write on, the chip is no longer known to be in
        // direct mode: a failure midway makes the next colour re-enter it.
        direct_mode_ = false;
        // Modes without a speed or direction write 0, so a value left by an earlier effect does
        // not linger. When m.speed is set, find_mode has already made sure the speed is present.
        const std::uint8_t speed = m.speed ? speed_value(effect.params.speed.value_or(0)) : 0;
        const std::uint8_t direction = m.direction && effect.params.direction == Direction::Right ? 1 : 0;
        if (auto r = link_.write_reg(kEffectSpeed, speed); !r) return r;
        if (auto r = link_.write_reg(kEffectDirection, direction); !r) return r;
        if (auto r = link_.write_reg(kEffectMode, mode_code(m.id)); !r) return r;
        // Direct mode is switched off after the effect registers are filled, and the latch comes
        // last to make the whole set take effect together.
        if (auto r = link_.write_reg(kDirectMode, 0); !r) return r;
        return link_.write_reg(kApply, 1);
    }

    RgbResult<RgbSnapshot> snapshot() override {
        RgbSnapshot out{kEneSnapshotTag};
        // One tag, four mode registers and three bytes per LED in each of two banks: five LEDs
        // give 1 + 4 + 30 = 35 bytes.
        out.reserve(1 + 4 + 6 * layout_.led_count);
        const auto read_into = [&](std::uint16_t reg) -> RgbResult<void> {
            auto v = link_.read_reg(reg);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(*v);
            return {};
        };
        for (std::uint16_t reg = kDirectMode; reg <= kEffectDirection; ++reg) {
            if (auto r = read_into(reg); !r) return std::unexpected(std::move(r.error()));
        }
        // Effect colours first, then direct colours. Restore cuts the snapshot apart in the same
        // order.
        for (const std::uint16_t base : {layout_.effect_base, layout_.direct_base}) {
            for (unsigned k = 0; k < 3 * layout_.led_count; ++k) {
                if (auto r = read_into(static_cast<std::uint16_t>(base + k)); !r) {
                    return std::unexpected(std::move(r.error()));
                }
            }
        }
        return out;
    }

    RgbResult<void> restore(const RgbSnapshot& snapshot) override {
        auto body = check_snapshot_tag(snapshot, kEneSnapshotTag);
        if (!body) return std::unexpected(std::move(body.error()));
        const ByteSpan s = *body;
        const std::size_t count = layout_.led_count;
        if (s.size() < 4) return std::unexpected(RgbError::unsupported("ENE snapshot too short"));
        // Both length checks come before the first write. Five LEDs need 34 bytes after the tag,
        // so a snapshot taken with a smaller LED count is refused instead of being restored in
        // part.
        if (s.size() < 4 + 6 * count) return std::unexpected(RgbError::unsupported("ENE snapshot is incomplete"));
        const ByteSpan effect_colours = s.subspan(4, 3 * count);
        // With five LEDs the effect colours fill bytes 4 to 18 and the direct colours start at
        // byte 19.
        const ByteSpan direct_colours = s.subspan(4 + 3 * count, 3 * count);
        for (const auto& [base, colours] :
             {std::pair{layout_.effect_base, effect_colours}, std::pair{layout_.direct_base, direct_colours}}) {
            for (std::size_t i = 0; i < count; ++i) {
                if (auto r = link_.select(led_reg(base, static_cast<unsigned>(i))); !r) return r;
                // The snapshot holds raw register bytes, already in the chip's red, blue, green
                // order. Sending them through write_colour would swap green and blue.
                if (auto r = link_.write_block(colours.subspan(3 * i, 3)); !r) return r;
            }
        }
        // Known again only once the restored mode is latched.
        direct_mode_ = false;
        // The indices follow the register order of snapshot: s[0] is the direct-mode flag, then
        // come mode, speed and direction. The flag is written after the effect registers, as in
        // apply.
        if (auto r = link_.write_reg(kEffectMode, s[1]); !r) return r;
        if (auto r = link_.write_reg(kEffectSpeed, s[2]); !r) return r;
        if (auto r = link_.write_reg(kEffectDirection, s[3]); !r) return r;
        if (auto r = link_.write_reg(kDirectMode, s[0]); !r) return r;
        if (auto r = link_.write_reg(kApply, 1); !r) return r;
        // If the snapshot was taken in direct mode, the next set_color can go straight to the LED
        // registers.
        direct_mode_ = s[0] == 1;
        return {};
    }

private:
    static std::uint16_t led_reg(std::uint16_t base, unsigned led) {
        // Each LED takes three registers, so LED 2 of a bank at 0x8100 starts at 0x8106.
        return static_cast<std::uint16_t>(base + 3 * led);
    }
    // 0 fastest ... 4 slowest.
    static std::uint8_t speed_value(std::uint8_t speed) {
        // 0% gives 4, 50% gives 2 and 100% gives 0. scale_percent clamps its input to 100, so the
        // subtraction cannot go below 0.
        return static_cast<std::uint8_t>(4 - scale_percent(speed, 0, 4, 100));
    }

    EneLink link_;
    EneLayout layout_;
    // Starts false because a new controller does not know the chip's mode; the first colour
    // therefore enters direct mode explicitly.
    bool direct_mode_ = false;
};

}  // namespace

EneLayout ene_layout_for(std::string name, ByteSpan config) {
    EneLayout layout;
    // A configuration too short to hold the count byte counts as 0, which the clamp below raises
    // to one LED.
    std::uint8_t count = config.size() > 2 ? config[2] : 0;
    const auto in = [&](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (in(kNamesCountInByte3)) {
        layout.direct_base = 0x8100;
        layout.effect_base = 0x8160;
        count = config.size() > 3 ? config[3] : 0;
    } else if (in(kNamesCountInByte2)) {
        layout.direct_base = 0x8100;
        layout.effect_base = 0x8160;
    }
    // A count of 0 becomes 1 and a count of 200 becomes 64, so the LED loops run at least once and
    // a wild configuration byte cannot stretch them.
    layout.led_count = std::clamp<unsigned>(count, 1, kMaxLeds);
    // The name is moved last because the lookups above still compare against it.
    layout.name = std::move(name);
    return layout;
}

std::optional<EneLayout> ene_identify_blocking(I2cBus& bus, std::uint8_t address) {
    // Register 0xA0 + k must read back k. The select protocol, which begins with a write command,
    // is not used until all sixteen have matched.
    for (std::uint8_t k = 0; k < 16; ++k) {
        auto v = read_register(bus, address, static_cast<std::uint8_t>(0xA0 + k));
        if (!v || *v != k) return std::nullopt;
    }
    EneLink link(bus, address);
    std::string name_bytes;
    bool name_ended = false;
    for (std::uint16_t i = 0; i < 16; ++i) {
        auto v = link.read_reg(static_cast<std::uint16_t>(kName + i));
        if (!v) return std::nullopt;
        // The remaining name registers are still read after the first zero, but their bytes are
        // dropped. A name that fills all sixteen has no terminator and is kept whole.
        if (*v == 0) name_ended = true;
        if (!name_ended) name_bytes.push_back(static_cast<char>(*v));
    }
    Bytes config;
    config.reserve(64);
    for (std::uint16_t i = 0; i < 64; ++i) {
        auto v = link.read_reg(static_cast<std::uint16_t>(kConfig + i));
        if (!v) return std::nullopt;
        config.push_back(*v);
    }
    // A cleared name matches neither list, so the chip gets the default register bases and the
    // count from byte 2 instead of being rejected.
    if (!text::is_valid_utf8(name_bytes)) name_bytes.clear();
    return ene_layout_for(std::move(name_bytes), config);
}

std::unique_ptr<RgbController> make_ene(I2cBus& bus, std::uint8_t address, EneLayout layout) {
    return std::make_unique<EneController>(bus, address, std::move(layout));
}

std::span<const RgbMode> ene_modes() { return kModes; }

}  // namespace corvane::rgb
