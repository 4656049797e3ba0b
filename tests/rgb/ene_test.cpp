// The ENE controller against the simulated chip: identification and set-up,
// golden transfer logs of every operation and effect branch, snapshots and
// their exact restore.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/i2c_sim/sim.h"
#include "rgb/controllers/ene.h"
#include "rgb/probe.h"

namespace corvane::rgb {
namespace {

using test::i2c_sim::EneChip;
using test::i2c_sim::SimBus;
using Log = std::vector<std::string>;

// Drives the ENE controller over a simulated I2C bus and compares its transfers, in order, with
// expected logs assembled from small helpers. Fixture attaches a chip, has probe_controller build
// the controller, and empties the log so that a test sees the transfers of its own operations. The
// controller remembers between calls whether the chip is in direct mode, so the order of calls in
// a test decides how long the expected log is. Tests that inject a failure arm the bus with
// fail_at just before the operation and then check both the error and the last transfer logged.
constexpr std::uint8_t kAddr = 0x67;

// Expected log lines, written from the chip's command bytes.
std::string sel(std::uint16_t reg) { return fmt::format("w 67 [00 {:02X} {:02X}]", reg >> 8, reg & 0xFF); }
// Command 01 writes to the register that the preceding selection chose, so this line has meaning
// only after a sel line.
std::string byte(std::uint8_t v) { return fmt::format("w 67 [01 {:02X}]", v); }
// Three data bytes go out in one transfer starting at the selected register, which is one LED's
// worth of colour. The bytes are given in register order, so a caller who starts from an RgbColor
// must put blue before green.
std::string block(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return fmt::format("w 67 [03 03 {:02X} {:02X} {:02X}]", a, b, c);
}
// A register read is a write-read with command 81 that returns one byte. It too depends on an
// earlier sel, so a register read takes two log lines.
std::string rd(std::uint8_t v) { return fmt::format("wr 67 [81] #1 -> [{:02X}]", v); }
Log reg_write(std::uint16_t reg, std::uint8_t v) { return {sel(reg), byte(v)}; }
// Joins the parts in the order given, because the logs are compared as whole vectors and a swapped
// pair of writes must fail the test.
Log cat(std::initializer_list<Log> parts) {
    Log out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fills the validated form by hand, without running any validation, so tests can also hand the
// controller parameter combinations that a mode does not declare.
ValidatedEffect ene_effect(std::string id, std::vector<RgbColor> colors, EffectParams params = {}) {
    ValidatedEffect e;
    e.request.effect = std::move(id);
    e.request.colors = std::move(colors);
    e.params = params;
    return e;
}

// A two-LED chip with no known name: bases 0x8000 (direct) and 0x8010
// (effects).
struct Fixture {
    // The bus is declared before the controller that is built on it. Members are destroyed in
    // reverse order, so the controller goes first and the bus outlives it.
    SimBus bus;
    // The two numbers are the configuration bytes that can hold the LED count. With an empty name
    // the first one counts, giving 2 LEDs; the 9 would show up as a wrong count if the other byte
    // were used.
    std::shared_ptr<EneChip> chip = std::make_shared<EneChip>("", 2, 9);
    std::unique_ptr<RgbController> ctl;

    // A test that needs to set or read registers directly passes its own chip and keeps a second
    // shared pointer to it; otherwise the default two-LED chip is used.
    explicit Fixture(std::shared_ptr<EneChip> c = nullptr) {
        if (c) chip = std::move(c);
        bus.attach(kAddr, chip);
        const RgbCandidate candidate{false, MatchKind::ExactBoard, ControllerKind::EneGpu, kAddr};
        auto probed = probe_controller(bus, true, std::span(&candidate, 1), bus.pauser());
        // A failed probe leaves ctl null instead of failing here, which is why the tests assert
        // f.ctl before they use it.
        if (probed) ctl = std::move(probed->controller);
        // Identification alone makes 176 transfers (16 signature reads, then 16 name and 64
        // configuration bytes at two transfers a byte). Dropping them lets the expected logs start
        // at the operation under test.
        bus.take_log();
    }
};

TEST(EneIdentify, ReadsSignatureThenNameThenConfiguration) {
    SimBus bus;
    bus.attach(kAddr, std::make_shared<EneChip>("AB", 3, 0));
    const RgbCandidate candidate{true, MatchKind::VendorCatalog, ControllerKind::EneGpu, kAddr};
    auto probed = probe_controller(bus, false, std::span(&candidate, 1), bus.pauser());
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->identified_by, IdentifiedBy::Signature);
    EXPECT_EQ(probed->match, MatchKind::VendorCatalog);
    EXPECT_TRUE(probed->validated);
    EXPECT_EQ(probed->controller->id(), "asus-ene");
    EXPECT_EQ(probed->controller->display_name(), "ENE-6K5xx");
    EXPECT_EQ(probed->controller->zones(), 3u);
    EXPECT_EQ(probed->controller->restore_capability(), RestoreCapability::Exact);

    Log want;
    // The signature commands A0 to AF must answer 0 to 15. They are plain write-reads that select
    // no register, so nothing has been changed on a device that turns out to be something else.
    for (int k = 0; k < 16; ++k) want.push_back(fmt::format("wr 67 [{:02X}] #1 -> [{:02X}]", 0xA0 + k, k));
    for (int i = 0; i < 16; ++i) {
        want.push_back(sel(static_cast<std::uint16_t>(0x1000 + i)));
        // The name "AB" is followed by zeros up to its 16 bytes, and all 16 are read even though
        // the name ends after two.
        want.push_back(rd(i == 0 ? 'A' : i == 1 ? 'B' : 0));
    }
    for (int i = 0; i < 64; ++i) {
        want.push_back(sel(static_cast<std::uint16_t>(0x1C00 + i)));
        // The configuration byte at offset 2 holds the LED count for a chip whose name is not
        // listed; the 3 here is what zones() returned above.
        want.push_back(rd(i == 2 ? 3 : 0));
    }
    EXPECT_EQ(bus.log(), want);
}

TEST(EneIdentify, RejectsAtTheFirstSignatureMismatchWithoutWriting) {
    SimBus bus;
    auto chip = std::make_shared<EneChip>("", 2, 2);
    // The sixth signature byte should be 5. The expected log therefore has six reads, A0 to A5,
    // and neither the remaining signature reads nor a register selection.
    chip->signature[5] = 0x06;
    bus.attach(kAddr, chip);
    const RgbCandidate candidate{false, MatchKind::ExactBoard, ControllerKind::EneGpu, kAddr};
    EXPECT_FALSE(probe_controller(bus, true, std::span(&candidate, 1), bus.pauser()));
    Log want;
    for (int k = 0; k < 6; ++k) {
        want.push_back(fmt::format("wr 67 [{:02X}] #1 -> [{:02X}]", 0xA0 + k, k == 5 ? 6 : k));
    }
    EXPECT_EQ(bus.log(), want);
}

TEST(EneIdentify, AFailedSetUpTransferRejectsTheCandidate) {
    SimBus bus;
    bus.attach(kAddr, std::make_shared<EneChip>("", 2, 2));
    // The 16 signature reads and ten name bytes of two transfers make 36, so transfer 37 is the
    // one that fails. The log ending at exactly 37 shows that nothing is retried or sent after the
    // failure.
    bus.fail_at(16 + 2 * 10 + 1);  // the selection of the eleventh name byte
    EXPECT_FALSE(ene_identify_blocking(bus, kAddr));
    EXPECT_EQ(bus.log().size(), 16u + 2 * 10 + 1);
}

TEST(EneIdentify, NameChoosesBasesAndCountByte) {
    struct Case {
        const char* name;
        // The two bytes differ in the rows that test the choice between them, so the resulting
        // count tells which one was used: 5 means config2 and 7 means config3.
        std::uint8_t config2, config3;
        unsigned leds;
        std::uint16_t direct, effect;
    };
    // The names ending in 0107 and 1114 take the count from config3 and the higher bases; the 0101
    // name and the ARION take the higher bases but config2. An unlisted or empty name falls back
    // to config2 and the lower bases. The count is held within 1 to 64, whichever byte it comes
    // from: 200 becomes 64 and 0 becomes 1.
    for (const auto& c : {
             Case{"AUMA0-E6K5-0107", 5, 7, 7, 0x8100, 0x8160},
             Case{"AUMA0-E6K5-1114", 5, 7, 7, 0x8100, 0x8160},
             Case{"AUDA0-E6K5-0101", 5, 7, 5, 0x8100, 0x8160},
             Case{"ROG STRIX ARION", 5, 7, 5, 0x8100, 0x8160},
             Case{"AUMA0-E6K5-9999", 5, 7, 5, 0x8000, 0x8010},
             Case{"", 200, 7, 64, 0x8000, 0x8010},
             Case{"", 0, 7, 1, 0x8000, 0x8010},
             Case{"AUMA0-E6K5-0107", 5, 0, 1, 0x8100, 0x8160},
         }) {
        SimBus bus;
        bus.attach(kAddr, std::make_shared<EneChip>(c.name, c.config2, c.config3));
        auto layout = ene_identify_blocking(bus, kAddr);
        ASSERT_TRUE(layout) << c.name;
        EXPECT_EQ(*layout, (EneLayout{c.name, c.direct, c.effect, c.leds})) << c.name;
    }
}

TEST(EneIdentify, NameBytesThatAreNotUtf8GiveAnEmptyName) {
    SimBus bus;
    auto chip = std::make_shared<EneChip>("", 5, 7);
    // The byte FF cannot occur in UTF-8. Such a name does not reject the chip; it is treated as
    // unlisted, so the lower bases and config2, here 5, apply.
    chip->set_name_bytes(Bytes(16, 0xFF));
    bus.attach(kAddr, chip);
    auto layout = ene_identify_blocking(bus, kAddr);
    ASSERT_TRUE(layout);
    EXPECT_EQ(*layout, (EneLayout{"", 0x8000, 0x8010, 5}));

    // A listed name followed by junk after its terminating zero still counts.
    Bytes named(16, 0xFF);
    const std::string_view name = "AUMA0-E6K5-0107";
    std::copy(name.begin(), name.end(), named.begin());
    named[15] = 0;
    chip->set_name_bytes(named);
    layout = ene_identify_blocking(bus, kAddr);
    ASSERT_TRUE(layout);
    // The count of 7 is config3, which the unlisted case above did not use, so it proves that the
    // name was recognised.
    EXPECT_EQ(layout->led_count, 7u);
}

TEST(EneController, ModeList) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    struct Want {
        const char* id;
        const char* name;
        int cmin, cmax;
        bool speed, brightness, direction;
    };
    const std::vector<Want> want = {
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
    };
    const auto modes = f.ctl->modes();
    // Stops the test on a length mismatch, since the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(modes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(modes[i].id, want[i].id);
        EXPECT_EQ(modes[i].name, want[i].name);
        EXPECT_EQ(modes[i].colors_min, want[i].cmin) << want[i].id;
        EXPECT_EQ(modes[i].colors_max, want[i].cmax) << want[i].id;
        EXPECT_EQ(modes[i].speed, want[i].speed) << want[i].id;
        EXPECT_EQ(modes[i].brightness, want[i].brightness) << want[i].id;
        EXPECT_EQ(modes[i].direction, want[i].direction) << want[i].id;
    }
}

TEST(EneController, SetColorEntersDirectModeOnceAndWritesRedBlueGreen) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    ASSERT_TRUE(f.ctl->set_color({0xFF, 0x00, 0x00}));
    // The switch to direct mode is 0x8020 = 1 followed by 0x80A0 = 1, and the colours come after
    // it. LED n starts at base + 3n, so the second LED is at 0x8003.
    EXPECT_EQ(f.bus.take_log(), cat({reg_write(0x8020, 1),
                                     reg_write(0x80A0, 1),
                                     {sel(0x8000), block(0xFF, 0, 0), sel(0x8003), block(0xFF, 0, 0)}}));
    ASSERT_TRUE(f.ctl->set_color({0x00, 0xFF, 0x00}));
    // Pure green lands in the third byte of the block, which shows the red, blue, green order. The
    // four mode transfers are absent because the controller remembers that direct mode is on.
    EXPECT_EQ(f.bus.take_log(), (Log{sel(0x8000), block(0, 0, 0xFF), sel(0x8003), block(0, 0, 0xFF)}));
    // Any other effect leaves direct mode; the next colour enters it again.
    ASSERT_TRUE(f.ctl->apply(ene_effect("static", {{1, 2, 3}})));
    f.bus.take_log();
    ASSERT_TRUE(f.ctl->off());
    EXPECT_EQ(
        f.bus.take_log(),
        cat({reg_write(0x8020, 1), reg_write(0x80A0, 1), {sel(0x8000), block(0, 0, 0), sel(0x8003), block(0, 0, 0)}}));
}

TEST(EneController, EveryEffectBranch) {
    const RgbColor c{0x11, 0x22, 0x33};
    // Effects take their colours from the effect base 0x8010, not from the direct base. The input
    // 11 22 33 appears as 11 33 22 because blue precedes green.
    const Log colours = {sel(0x8010), block(0x11, 0x33, 0x22), sel(0x8013), block(0x11, 0x33, 0x22)};
    // The mode registers are written in a fixed order: speed, direction, effect code, then 0x8020
    // = 0 to leave direct mode, and last 0x80A0 = 1. A mode without speed or direction still
    // writes 0 for them.
    const auto tail = [](std::uint8_t speed, std::uint8_t direction, std::uint8_t code) {
        return cat({reg_write(0x8022, speed), reg_write(0x8023, direction), reg_write(0x8021, code),
                    reg_write(0x8020, 0), reg_write(0x80A0, 1)});
    };
    const auto left = std::optional<Direction>(Direction::Left);
    const auto right = std::optional<Direction>(Direction::Right);
    struct Case {
        const char* what;
        ValidatedEffect e;
        Log want;
    };
    // The speed byte runs backwards, from 4 for slow to 0 for fast, and the rows fit 4 - round(4 *
    // speed / 100). Speed 12 gives 0.48, rounded to 0, so 4; speed 13 gives 0.52, rounded to 1, so
    // 3. Right is written as 1 and left as 0. The off and spectrum-cycle rows pass a colour that
    // must not reach the chip.
    const std::vector<Case> cases = {
        {"direct", ene_effect("direct", {c}),
         cat({reg_write(0x8020, 1),
              reg_write(0x80A0, 1),
              {sel(0x8000), block(0x11, 0x33, 0x22), sel(0x8003), block(0x11, 0x33, 0x22)}})},
        {"direct without colour is black", ene_effect("direct", {}),
         cat({reg_write(0x8020, 1), reg_write(0x80A0, 1), {sel(0x8000), block(0, 0, 0), sel(0x8003), block(0, 0, 0)}})},
        {"off", ene_effect("off", {c}), tail(0, 0, 0)},
        {"static", ene_effect("static", {c}), cat({colours, tail(0, 0, 1)})},
        {"breathing 50", ene_effect("breathing", {c}, {50, {}, {}}), cat({colours, tail(2, 0, 2)})},
        {"flashing 12", ene_effect("flashing", {c}, {12, {}, {}}), cat({colours, tail(4, 0, 3)})},
        {"spectrum-cycle 13", ene_effect("spectrum-cycle", {c}, {13, {}, {}}), tail(3, 0, 4)},
        {"rainbow 100 right", ene_effect("rainbow", {}, {100, {}, right}), tail(0, 1, 5)},
        {"chase-fade 37 left", ene_effect("chase-fade", {c}, {37, {}, left}), cat({colours, tail(3, 0, 7)})},
        {"chase 38 right", ene_effect("chase", {c}, {38, {}, right}), cat({colours, tail(2, 1, 9)})},
        {"random-flicker 88", ene_effect("random-flicker", {}, {88, {}, {}}), tail(0, 0, 13)},
        {"random-flicker 87", ene_effect("random-flicker", {}, {87, {}, {}}), tail(1, 0, 13)},
        {"speed above 100 counts as 100", ene_effect("breathing", {c}, {255, {}, {}}), cat({colours, tail(0, 0, 2)})},
    };
    for (const auto& k : cases) {
        // A new controller for each row keeps the remembered direct mode of one row from
        // shortening the log of the next.
        Fixture f;
        ASSERT_TRUE(f.ctl);
        ASSERT_TRUE(f.ctl->apply(k.e)) << k.what;
        EXPECT_EQ(f.bus.log(), k.want) << k.what;
    }
}

TEST(EneController, UndeclaredFormsWriteNothing) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    // In turn: a missing speed, a speed that static does not take, a rainbow without direction, a
    // name in the wrong letter case and an unknown effect.
    for (const auto& e : {ene_effect("spectrum-cycle", {}), ene_effect("static", {}, {10, {}, {}}),
                          ene_effect("rainbow", {}, {10, {}, {}}), ene_effect("Static", {}), ene_effect("wave", {})}) {
        auto r = f.ctl->apply(e);
        ASSERT_FALSE(r) << e.request.effect;
        EXPECT_EQ(r.error().kind(), RgbError::Kind::Unsupported);
    }
    EXPECT_EQ(f.ctl->apply(ene_effect("spectrum-cycle", {}, {10, {}, {}})).has_value(), true);
    // The accepted call above has written registers, so its log is dropped before the rejected
    // call is checked for silence.
    f.bus.take_log();
    EXPECT_EQ(f.ctl->apply(ene_effect("spectrum-cycle", {})).error().display(),
              "unsupported: effect \"spectrum-cycle\" has unexpected validated parameter form none");
    EXPECT_TRUE(f.bus.log().empty());
}

TEST(EneController, SnapshotReadsModeThenEffectThenDirectColours) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    f.chip->regs[0x8020] = 1;
    f.chip->regs[0x8021] = 4;
    f.chip->regs[0x8022] = 2;
    f.chip->regs[0x8023] = 1;
    for (int k = 0; k < 6; ++k) {
        f.chip->regs[static_cast<std::uint16_t>(0x8010 + k)] = static_cast<std::uint8_t>(0x10 + k);
        f.chip->regs[static_cast<std::uint16_t>(0x8000 + k)] = static_cast<std::uint8_t>(0x20 + k);
    }
    auto snap = f.ctl->snapshot();
    ASSERT_TRUE(snap);
    // The layout is the tag E0, the four mode registers from 0x8020, then 3 bytes per LED of
    // effect colours and 3 per LED of direct colours: 1 + 4 + 6 + 6 = 17. Colour bytes stay in
    // register order.
    EXPECT_EQ(*snap,
              (RgbSnapshot{0xE0, 1, 4, 2, 1, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25}));
    Log want;
    const auto read = [&](std::uint16_t reg, std::uint8_t v) {
        want.push_back(sel(reg));
        want.push_back(rd(v));
    };
    read(0x8020, 1);
    read(0x8021, 4);
    read(0x8022, 2);
    read(0x8023, 1);
    for (int k = 0; k < 6; ++k) read(static_cast<std::uint16_t>(0x8010 + k), static_cast<std::uint8_t>(0x10 + k));
    for (int k = 0; k < 6; ++k) read(static_cast<std::uint16_t>(0x8000 + k), static_cast<std::uint8_t>(0x20 + k));
    EXPECT_EQ(f.bus.log(), want);
}

TEST(EneController, RestoreWritesColoursThenModeRegistersWithDirectModeLast) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    // The final 0x99 lies beyond the 17 bytes that two LEDs need, and it must be ignored rather
    // than written or refused.
    const RgbSnapshot snap = {0xE0, 1,    4,    2,    1,    0x10, 0x11, 0x12, 0x13,
                              0x14, 0x15, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x99};
    ASSERT_TRUE(f.ctl->restore(snap));
    // Colours go back exactly as stored, with no exchange of blue and green. 0x8020 follows the
    // other mode registers, and 0x80A0 = 1 closes the sequence as it does for an effect.
    EXPECT_EQ(f.bus.take_log(), cat({{sel(0x8010), block(0x10, 0x11, 0x12), sel(0x8013), block(0x13, 0x14, 0x15),
                                      sel(0x8000), block(0x20, 0x21, 0x22), sel(0x8003), block(0x23, 0x24, 0x25)},
                                     reg_write(0x8021, 4),
                                     reg_write(0x8022, 2),
                                     reg_write(0x8023, 1),
                                     reg_write(0x8020, 1),
                                     reg_write(0x80A0, 1)}));
    // The restored 0x8020 = 1 means direct mode: the next colour only writes colours.
    ASSERT_TRUE(f.ctl->set_color({1, 2, 3}));
    EXPECT_EQ(f.bus.take_log(), (Log{sel(0x8000), block(1, 3, 2), sel(0x8003), block(1, 3, 2)}));
}

TEST(EneController, ShortIncompleteAndForeignSnapshotsWriteNothing) {
    auto chip = std::make_shared<EneChip>("", 3, 0);
    Fixture f(chip);
    ASSERT_TRUE(f.ctl);
    auto snap = f.ctl->snapshot();
    ASSERT_TRUE(snap);
    // Three LEDs need 1 + 4 + 9 + 9 = 23 bytes.
    EXPECT_EQ(snap->size(), 23u);
    f.bus.take_log();
    struct Case {
        RgbSnapshot s;
        const char* text;
    };
    RgbSnapshot cut = *snap;
    cut.pop_back();
    // The tag is checked before the length, so an empty snapshot counts as foreign rather than
    // short. Fewer than five bytes cannot hold the tag and four mode registers; five or more still
    // fail if the colours are not complete.
    for (const auto& c : {Case{cut, "ENE snapshot is incomplete"}, Case{{0xE0, 1, 2, 3}, "ENE snapshot too short"},
                          Case{{0xE0, 1, 2, 3, 4}, "ENE snapshot is incomplete"},
                          Case{{}, "restore called with a snapshot from a different controller"},
                          Case{{0xA0, 1, 2, 3, 4}, "restore called with a snapshot from a different controller"}}) {
        auto r = f.ctl->restore(c.s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RgbError::Kind::Unsupported);
        EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_TRUE(f.bus.log().empty());
}

TEST(EneController, RestoreAfterSetColorBringsBackEveryRegisterTheSnapshotCovers) {
    auto chip = std::make_shared<EneChip>("AUMA0-E6K5-0107", 2, 3);
    Fixture f(chip);
    ASSERT_TRUE(f.ctl);
    // The listed name moves the bases to 0x8100 and 0x8160, and config3 gives 3 LEDs, so nine
    // registers in each colour area are covered.
    const std::vector<std::uint16_t> covered = [] {
        std::vector<std::uint16_t> regs = {0x8020, 0x8021, 0x8022, 0x8023};
        for (std::uint16_t k = 0; k < 9; ++k) {
            regs.push_back(static_cast<std::uint16_t>(0x8160 + k));
            regs.push_back(static_cast<std::uint16_t>(0x8100 + k));
        }
        return regs;
    }();
    std::uint8_t v = 0x40;
    for (const auto reg : covered) chip->regs[reg] = v++;
    // Starts outside direct mode, so that set_color below really changes 0x8020.
    chip->regs[0x8020] = 0;
    std::map<std::uint16_t, std::uint8_t> first;
    for (const auto reg : covered) first[reg] = chip->reg(reg);

    auto snap = f.ctl->snapshot();
    ASSERT_TRUE(snap);
    ASSERT_TRUE(f.ctl->set_color({0xCC, 0xCC, 0xCC}));
    ASSERT_TRUE(f.ctl->apply(ene_effect("chase", {{9, 9, 9}}, {40, {}, Direction::Right})));
    // Guards against an empty proof: the effect code must have changed before restore can be seen
    // to bring it back.
    ASSERT_NE(chip->reg(0x8021), first[0x8021]);
    ASSERT_TRUE(f.ctl->restore(*snap));
    for (const auto reg : covered) EXPECT_EQ(chip->reg(reg), first[reg]) << std::hex << reg;
}

TEST(EneController, AFailingTransferEndsTheOperation) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    f.bus.fail_at(3);  // the apply-register selection
    auto r = f.ctl->set_color({1, 2, 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
    EXPECT_EQ(r.error().text(), "I2C_RDWR ioctl failed: Remote I/O error (os error 121)");
    EXPECT_EQ(f.bus.take_log(), (Log{sel(0x8020), byte(1), sel(0x80A0) + " -> fail"}));
    // Direct mode was never confirmed, so the next colour enters it again.
    ASSERT_TRUE(f.ctl->set_color({1, 2, 3}));
    EXPECT_EQ(f.bus.log().front(), sel(0x8020));
    // Four transfers to enter direct mode and four for the colours of two LEDs.
    ASSERT_EQ(f.bus.log().size(), 8u);

    // An effect that fails once it has begun changing mode registers leaves
    // the chip's mode unknown: the next colour enters direct mode again.
    f.bus.take_log();
    // The twelfth transfer is the byte for 0x8020. The controller was in direct mode before this
    // call, so keeping that memory after the failure would make the next colour skip the switch.
    f.bus.fail_at(4 + 2 + 2 + 2 + 2);  // colours, 0x8022, 0x8023, 0x8021, then 0x8020's byte
    EXPECT_FALSE(f.ctl->apply(ene_effect("static", {{4, 5, 6}})));
    EXPECT_EQ(f.bus.take_log().back(), byte(0) + " -> fail");
    ASSERT_TRUE(f.ctl->set_color({1, 2, 3}));
    EXPECT_EQ(
        f.bus.take_log(),
        cat({reg_write(0x8020, 1), reg_write(0x80A0, 1), {sel(0x8000), block(1, 3, 2), sel(0x8003), block(1, 3, 2)}}));

    // The selection succeeds and the read after it fails, which ends the snapshot with an error
    // instead of a partial result.
    f.bus.fail_at(2);
    EXPECT_FALSE(f.ctl->snapshot());
    EXPECT_EQ(f.bus.log(), (Log{sel(0x8020), "wr 67 [81] #1 -> fail"}));
}

}  // namespace
}  // namespace corvane::rgb
