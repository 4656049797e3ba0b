// Colorful iGame: one checksummed 11-byte packet sets the colour.
#include <array>

#include "rgb/controllers/factories.h"
#include "rgb/controllers/off_restore.h"

namespace corvane::rgb {
namespace {

// There is no "off" entry, so find_mode rejects an effect of that name; darkness comes from off(),
// which sends black.
constexpr RgbMode kModes[] = {
    {"direct", "Direct", 1, 1, false, false, false},
};

class Colorful final : public OffRestoreController {
public:
    Colorful(I2cBus& bus, std::uint8_t address) : OffRestoreController({0x61}), bus_(bus), address_(address) {}

    std::string_view id() const override { return "colorful"; }
    std::string_view display_name() const override { return "Colorful iGame"; }
    unsigned zones() const override { return 1; }
    std::span<const RgbMode> modes() const override { return kModes; }

    RgbResult<void> set_color(RgbColor c) override {
        std::array<std::uint8_t, 11> packet = {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, c.r, c.g, c.b, 0, 0};
        unsigned sum = 0;
        // The sum covers the first nine bytes, colour included, and is stored low byte first.
        // Black sums to 686, or 0x02AE, so bytes 9 and 10 become 0xAE and 0x02. White sums to
        // 1451, or 0x05AB, giving 0xAB and 0x05.
        for (std::size_t i = 0; i < 9; ++i) sum += packet[i];
        packet[9] = static_cast<std::uint8_t>(sum & 0xFF);
        packet[10] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
        return bus_.write(address_, packet);
    }
    RgbResult<void> off() override { return set_color(kBlack); }

    RgbResult<void> apply(const ValidatedEffect& effect) override {
        // The lookup serves as validation alone: with a single mode, the entry it finds makes no
        // difference to what is sent.
        if (auto mode = find_mode(kModes, effect); !mode) return std::unexpected(mode.error());
        return set_color(select_color(effect.request.colors, 0));
    }

private:
    I2cBus& bus_;
    std::uint8_t address_;
};

}  // namespace

std::unique_ptr<RgbController> make_colorful(const ControllerSetup& setup) {
    return std::make_unique<Colorful>(setup.bus, setup.address);
}

}  // namespace corvane::rgb
