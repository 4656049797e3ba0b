// Controllers that read their state back: snapshot, change the LEDs, restore,
// and every register the snapshot covers holds its first value again.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/i2c_sim/vendor_chips.h"
#include "rgb/controllers/factories.h"

namespace corvane::rgb {
namespace {

using namespace test::i2c_sim;

// Puts five register-based controllers through one cycle on a simulated chip: fill all registers,
// snapshot, set a colour, apply an effect, restore, and compare. The table gives each controller
// its factory, address, covered registers and a change strong enough to disturb them. Register
// ranges include both ends, and the wider loop counter lets a range reach 0xFF without wrapping
// round.
std::vector<std::uint8_t> span_of(std::uint8_t first, std::uint8_t last) {
    std::vector<std::uint8_t> out;
    for (unsigned r = first; r <= last; ++r) out.push_back(static_cast<std::uint8_t>(r));
    return out;
}

TEST(ExactRestore, EveryCoveredRegisterReturnsToItsFirstValue) {
    struct Case {
        const char* name;
        std::unique_ptr<RgbController> (*make)(const ControllerSetup&);
        std::uint8_t address;
        std::vector<std::uint8_t> covered;
        ValidatedEffect change;
    };
    std::vector<std::uint8_t> turing = span_of(0x60, 0x75);
    turing.insert(turing.begin(), 0x19);
    const Case cases[] = {
        {"galax v1", make_galax_v1, 0x23, span_of(0x02, 0x06), effect("rainbow")},
        {"galax v2",
         make_galax_v2,
         0x51,
         {0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30},
         effect("breathing", {{1, 2, 3}}, 80, 20)},
        {"evga pascal", make_evga_pascal, 0x49, span_of(0x09, 0x0C), effect("breathing", {{9, 8, 7}})},
        {"evga turing", make_evga_turing, 0x49, turing, effect("breathing", {{1, 2, 3}, {4, 5, 6}}, 40, 60)},
        {"msi v1",
         make_msi_v1,
         0x68,
         {0x22, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x30, 0x31, 0x32, 0x36, 0x38},
         effect("wave", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 90, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimBus bus;
        // Multiplying by 7, an odd number, gives 256 different bytes, so a value restored to the
        // wrong register is noticed. Register 2, for example, gets 0xC3 ^ 0x0E = 0xCD.
        auto chip = presence_chip();
        // Distinct values nowhere near what the operations write.
        for (unsigned r = 0; r < 256; ++r) chip->regs[r] = static_cast<std::uint8_t>(0xC3 ^ (r * 7));
        // A copy, since the operations below overwrite the chip's own registers.
        const auto before = chip->regs;
        bus.attach(c.address, chip);
        auto k = c.make({bus, c.address, false, bus.pauser()});

        auto snap = k->snapshot();
        ASSERT_TRUE(snap) << snap.error().display();
        ASSERT_TRUE(k->set_color({0xCC, 0xCC, 0xCC}));
        ASSERT_TRUE(k->apply(c.change));
        bool changed = false;
        for (std::uint8_t r : c.covered) changed |= chip->regs[r] != before[r];
        // Without a changed register the comparison after restore would pass even if restore did
        // nothing.
        ASSERT_TRUE(changed);

        ASSERT_TRUE(k->restore(*snap));
        for (std::uint8_t r : c.covered) EXPECT_EQ(chip->regs[r], before[r]) << "register " << int(r);
    }
}

}  // namespace
}  // namespace corvane::rgb
