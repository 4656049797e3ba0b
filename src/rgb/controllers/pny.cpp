// PNY Lovelace, PNY ARGB Epic-X and PNY/Palit Turing-Ada: command chips that
// cannot read their state back.
#include <array>
#include <vector>

#include "rgb/controllers/factories.h"
#include "rgb/controllers/off_restore.h"
#include "rgb/controllers/register_writes.h"
#include "rgb/controllers/scales.h"

namespace corvane::rgb {
namespace {

// --- Lovelace: 8-byte packets 0x02, mode, brightness, speed or zone, 0, r, g, b

constexpr RgbMode kLovelaceModes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"wave", "Wave", 0, 0, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
};

// Each command is one full eight-byte packet with no registers behind it, so mode, brightness,
// speed and colour always travel together.
class PnyLovelace final : public OffRestoreController {
public:
    // The one-byte marker is the whole snapshot. restore() in the base class compares this byte
    // and then calls off().
    PnyLovelace(I2cBus& bus, std::uint8_t address) : OffRestoreController({0x60}), bus_(bus), address_(address) {}

    std::string_view id() const override { return "pny"; }
    std::string_view display_name() const override { return "PNY Lovelace"; }
    unsigned zones() const override { return 3; }
    std::span<const RgbMode> modes() const override { return kLovelaceModes; }

    // Mode 0x06 sets one zone per packet, and byte 3 holds the zone number where the effects put
    // their speed. If a packet fails, the zones before it already show the new colour.
    RgbResult<void> set_color(RgbColor c) override {
        for (std::uint8_t z = 0; z < 3; ++z) {
            if (auto r = send({0x02, 0x06, 0xFF, z, 0x00, c.r, c.g, c.b}); !r) return r;
        }
        return {};
    }
    // A single packet with mode 0 is sent, without a loop over the zones.
    RgbResult<void> off() override { return send({0x02, 0, 0, 0, 0, 0, 0, 0}); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kLovelaceModes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        if (id == "off") return off();
        // Static light needs one packet per zone, so it goes through set_color() and not through
        // the single packet at the end.
        if (id == "static") return set_color(select_color(effect.request.colors, 0));

        const std::uint8_t s = speed_or(effect.params, 0);
        // "off" and "static" have returned by now, and each of the four remaining modes sets both
        // values below.
        std::uint8_t code = 0, speed = 0;
        // The comma keeps both assignments under the one condition. The last argument is the byte
        // sent at 0 percent, and 100 percent sends 0: for breathing, 40 percent gives 25 * 60 /
        // 100 = 15.
        if (id == "breathing") code = 0x02, speed = inverse_scaled_byte(s, 25);
        if (id == "color-cycle") code = 0x03, speed = inverse_scaled_byte(s, 178);
        if (id == "wave") code = 0x04, speed = inverse_scaled_byte(s, 191);
        if (id == "flashing") code = 0x05, speed = inverse_scaled_byte(s, 77);
        // Without a requested brightness the effect runs at full 0xFF; 40 percent gives 102.
        const std::uint8_t bright = effect.params.brightness ? scaled_byte(*effect.params.brightness, 255) : 0xFF;
        // The packet has colour bytes even for modes that take no colour, so those send zeros.
        const RgbColor c = (*mode)->colors_max == 0 ? kBlack : select_color(effect.request.colors, 0);
        return send({0x02, code, bright, speed, 0x00, c.r, c.g, c.b});
    }

private:
    // The list's bytes live until the end of the calling expression, which covers this write; the
    // span must not be kept longer.
    RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) {
        return bus_.write(address_, ByteSpan(bytes.begin(), bytes.size()));
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

// --- Epic-X: addressable channels ---------------------------------------------

constexpr RgbMode kEpicXModes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"neon", "Neon", 0, 0, true, true, false},
    {"infinity", "Infinity", 0, 0, true, true, false},
    {"streamer", "Streamer", 0, 0, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
};

// The id is the first byte of each packet to the channel, and leds is how many LEDs set_color()
// addresses there.
struct Channel {
    std::uint8_t id;
    std::uint8_t leds;
};

// Sends its packets channel by channel. The channel list is fixed at construction and drives both
// the per-LED colours and the effects.
class PnyEpicX final : public OffRestoreController {
public:
    PnyEpicX(I2cBus& bus, std::uint8_t address, bool subsystem_device_known)
        : OffRestoreController({0x5E}), bus_(bus), address_(address) {
        // Boards whose subsystem device id is readable carry two more LEDs on
        // channel 0x02 and a single-LED channel 0x0F.
        if (subsystem_device_known) {
            channels_ = {{0x04, 24}, {0x02, 19}, {0x0F, 1}};
        } else {
            channels_ = {{0x04, 24}, {0x02, 17}};
        }
        // The zone count is one more than the number of channels in both layouts, so it cannot be
        // taken from channels_.size().
        zones_ = subsystem_device_known ? 4 : 3;
    }

    std::string_view id() const override { return "pny"; }
    std::string_view display_name() const override { return "PNY ARGB Epic-X"; }
    unsigned zones() const override { return zones_; }
    std::span<const RgbMode> modes() const override { return kEpicXModes; }

    // Each channel gets one seven-byte packet and then an eight-byte packet per LED, with the LED
    // index in byte 3. The smaller layout takes 2 + 41 = 43 transfers and the larger one 3 + 44 =
    // 47, so a colour change is far slower than an effect, which needs one packet per channel.
    RgbResult<void> set_color(RgbColor c) override {
        for (const Channel& ch : channels_) {
            if (auto r = send({ch.id, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00}); !r) return r;
            for (std::uint8_t i = 0; i < ch.leds; ++i) {
                if (auto r = send({ch.id, 0x09, 0xFF, i, 0x00, c.r, c.g, c.b}); !r) return r;
            }
        }
        return {};
    }
    // Writes black to each LED, while the "off" effect sends one zero packet per channel.
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kEpicXModes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        if (id == "direct") return set_color(select_color(effect.request.colors, 0));
        // "off" keeps these zeros, so its packets hold nothing but the channel id.
        std::uint8_t code = 0x00, speed = 0x00, bright = 0x00;
        if (id != "off") {
            const std::uint8_t s = speed_or(effect.params, 0);
            // This is the speed range for all effects except "spectrum-cycle", which replaces it
            // below. At 40 percent the byte is 95 * 60 / 100 = 57, and for "spectrum-cycle" 15 *
            // 60 / 100 = 9.
            speed = inverse_scaled_byte(s, 95);
            if (id == "spectrum-cycle") code = 0x03, speed = inverse_scaled_byte(s, 15);
            if (id == "neon") code = 0x04;
            if (id == "infinity") code = 0x07;
            if (id == "streamer") code = 0x08;
            if (id == "rainbow-wave") code = 0x0A;
            bright = scaled_byte(brightness_or(effect.params, 0), 255);
        }
        // The channels get the same settings one after another; a failure leaves the later ones on
        // their old effect.
        for (const Channel& ch : channels_) {
            if (auto r = send({ch.id, code, bright, speed, 0, 0, 0, 0}); !r) return r;
        }
        return {};
    }

private:
    RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) {
        return bus_.write(address_, ByteSpan(bytes.begin(), bytes.size()));
    }

    I2cBus& bus_;
    std::uint8_t address_;
    std::vector<Channel> channels_;
    unsigned zones_;
};

// --- Turing-Ada: register writes ---------------------------------------------

constexpr RgbMode kTuringAdaModes[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, false, false},
    {"strobe", "Strobe", 1, 1, true, true, false},
};

// Each mode is a list of register writes that starts with 0xE0. Static light and "off" both write
// 0 there and differ in register 0x60.
class PnyTuringAda final : public OffRestoreController {
public:
    PnyTuringAda(I2cBus& bus, std::uint8_t address) : OffRestoreController({0x9E}), bus_(bus), address_(address) {}

    std::string_view id() const override { return "pny"; }
    std::string_view display_name() const override { return "PNY/Palit Turing-Ada"; }
    unsigned zones() const override { return 1; }
    std::span<const RgbMode> modes() const override { return kTuringAdaModes; }

    RgbResult<void> set_color(RgbColor c) override { return static_colour(c, 0x64); }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        auto mode = find_mode(kTuringAdaModes, effect);
        if (!mode) return std::unexpected(mode.error());
        const std::string_view id = (*mode)->id;
        const RgbColor c = select_color(effect.request.colors, 0);
        // Clears 0x60, which static_colour() sets to 1. off() instead keeps static light on and
        // makes it black.
        if (id == "off") return write_registers(bus_, address_, {{0xE0, 0x00}, {0x60, 0x00}});
        if (id == "static") return static_colour(c, percent_byte(brightness_or(effect.params, 0)));
        const std::uint8_t s = speed_or(effect.params, 0);
        if (id == "color-cycle") {
            // The speed goes out as a plain percentage, so a faster effect has a larger byte here,
            // unlike the inverted speeds of the other two classes.
            return write_registers(bus_, address_, {{0xE0, 0x01}, {0xE1, 0x00}, {0xE2, percent_byte(s)}, {0xE3, 0x1F}});
        }
        // Only "strobe" gets this far. Its speed is stretched to 0 to 255, so 40 percent becomes
        // 102, while its brightness stays a percentage.
        return write_registers(bus_, address_,
                               {{0xE0, 0x02},
                                {0xE1, 0x00},
                                {0xE2, scaled_byte(s, 255)},
                                {0xE3, 0x00},
                                {0xE4, c.r},
                                {0xE5, c.g},
                                {0xE6, c.b},
                                {0xE7, percent_byte(brightness_or(effect.params, 0))},
                                {0xE8, 0x05}});
    }

private:
    // Shared by set_color() at brightness 100 and the "static" effect at the requested one. Blue
    // is written before green, but the registers are in order: red 0x6C, green 0x6D, blue 0x6E.
    RgbResult<void> static_colour(RgbColor c, std::uint8_t brightness) {
        return write_registers(bus_, address_,
                               {{0xE0, 0x00}, {0x60, 0x01}, {0x6C, c.r}, {0x6E, c.b}, {0x6D, c.g}, {0x6F, brightness}});
    }

    I2cBus& bus_;
    std::uint8_t address_;
};

}  // namespace

// The controller keeps a reference to setup.bus, so the bus must outlive it; the same holds for
// the other two factories.
std::unique_ptr<RgbController> make_pny_lovelace(const ControllerSetup& setup) {
    return std::make_unique<PnyLovelace>(setup.bus, setup.address);
}
// The flag picks the channel layout once, in the constructor.
std::unique_ptr<RgbController> make_pny_epic_x(const ControllerSetup& setup) {
    return std::make_unique<PnyEpicX>(setup.bus, setup.address, setup.subsystem_device_known);
}
std::unique_ptr<RgbController> make_pny_turing_ada(const ControllerSetup& setup) {
    return std::make_unique<PnyTuringAda>(setup.bus, setup.address);
}

}  // namespace corvane::rgb
