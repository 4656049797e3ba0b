// The colour text, the effect-form lookup, colour selection, the snapshot tag
// check and the register scale every controller shares.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "rgb/color.h"
#include "rgb/controller.h"

namespace corvane::rgb {
namespace {

TEST(ParseRgbColor, AcceptsSixHexDigitsOfEitherCase) {
    struct Case {
        const char* text;
        RgbColor color;
    };
    for (const auto& c : {Case{"CCCCCC", {204, 204, 204}}, Case{"ccccCC", {204, 204, 204}},
                          Case{"ff0080", {255, 0, 128}}, Case{"000000", {0, 0, 0}}, Case{"0A1b2C", {10, 27, 44}}}) {
        auto parsed = parse_rgb_color(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.color) << c.text;
    }
}

// Each input breaks the rule in a different way: a marker, a length one off, a non-hex digit,
// surrounding whitespace, an embedded NUL. "0xCCCC" and "ÄÄÄ" (two bytes per letter in UTF-8) are
// both six bytes long, so a length check alone would let them through. The explicit length 6 keeps
// the NUL, where a plain literal would end after "CC".
TEST(ParseRgbColor, RejectsEverythingElseWithTheInputUnchanged) {
    for (const std::string& text : std::vector<std::string>{"#CCCCCC", "CCCCC", "CCCCCCC", "CCCCCG", "", " CCCCCC",
                                                            "CCCCCC\n", "0xCCCC", std::string("CC\0CCC", 6), "ÄÄÄ"}) {
        auto parsed = parse_rgb_color(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().kind(), RgbError::Kind::InvalidColor);
        // The message ends in the raw input, so trimming or changing case before reporting would
        // fail here.
        EXPECT_EQ(parsed.error().display(), "invalid color: expected 6 hex digits without '#', got " + text);
    }
}

TEST(RgbColor, PacksRedLowBlueHigh) {
    EXPECT_EQ((RgbColor{0xCC, 0xCC, 0xCC}.packed()), 0xCCCCCCu);
    // Three different channels expose a swapped order, which the grey above cannot: 0x11 | 0x22 <<
    // 8 | 0x33 << 16 = 0x332211. The next check takes the same number apart again.
    EXPECT_EQ((RgbColor{0x11, 0x22, 0x33}.packed()), 0x332211u);
    EXPECT_EQ(RgbColor::from_packed(0x332211), (RgbColor{0x11, 0x22, 0x33}));
}

TEST(RgbError, DisplaysItsVariantPrefix) {
    EXPECT_EQ(RgbError::no_controller("GPU 0").display(), "no controllable RGB controller for GPU 0");
    EXPECT_EQ(RgbError::i2c("x").display(), "i2c error: x");
    EXPECT_EQ(RgbError::invalid_color("y").display(), "invalid color: y");
    EXPECT_EQ(RgbError::unsupported("z").display(), "unsupported: z");
}

TEST(EffectForm, TextsOfAllEightForms) {
    // The form text depends only on which parameters are present, so the same value serves for
    // speed and brightness.
    const auto s = std::optional<std::uint8_t>(5);
    const auto d = std::optional<Direction>(Direction::Left);
    struct Case {
        EffectParams params;
        const char* text;
    };
    // Three optional parameters give 2 * 2 * 2 = 8 forms. The names come out in the fixed order
    // speed, brightness, direction, joined by "+".
    for (const auto& c :
         {Case{{}, "none"}, Case{{s, {}, {}}, "speed"}, Case{{{}, s, {}}, "brightness"}, Case{{{}, {}, d}, "direction"},
          Case{{s, s, {}}, "speed+brightness"}, Case{{s, {}, d}, "speed+direction"},
          Case{{{}, s, d}, "brightness+direction"}, Case{{s, s, d}, "speed+brightness+direction"}}) {
        EXPECT_EQ(effect_form_text(c.params), c.text);
    }
}

// The three flags that end a row say which parameters the mode takes. The two true flags of
// breathing stand for speed+brightness, and the other rows take none.
constexpr std::array<RgbMode, 3> kModes = {{
    {"static", "Static", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, false, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
}};

// Fills in only the id and the parameters, the two things the lookup tests vary, and leaves the
// rest of the request at its defaults.
ValidatedEffect rule_effect(std::string id, EffectParams params) {
    ValidatedEffect e;
    e.request.effect = std::move(id);
    e.params = params;
    return e;
}

TEST(FindMode, TakesOnlyTheDeclaredForm) {
    auto found = find_mode(kModes, rule_effect("breathing", {50, 100, {}}));
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->id, "breathing");

    // The id exists but its row declares no parameters, so a speed of 10 is refused rather than
    // dropped. The error names the form that was given, not the one the mode would take.
    auto wrong = find_mode(kModes, rule_effect("spectrum-cycle", {10, {}, {}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(),
              "unsupported: effect \"spectrum-cycle\" has unexpected validated parameter form speed");
    // Brightness alone is not the speed+brightness of breathing.
    EXPECT_EQ(find_mode(kModes, rule_effect("breathing", {{}, 100, {}})).error().text(),
              "effect \"breathing\" has unexpected validated parameter form brightness");
    // Ids compare exactly, case included.
    EXPECT_EQ(find_mode(kModes, rule_effect("Static", {})).error().text(),
              "effect \"Static\" has unexpected validated parameter form none");
    // An unknown id gives the same message as a known id with the wrong form, so callers cannot
    // tell the two apart by text. text() is the message without the "unsupported: " prefix that
    // display() adds.
    EXPECT_EQ(find_mode(kModes, rule_effect("rainbow", {})).error().text(),
              "effect \"rainbow\" has unexpected validated parameter form none");
}

TEST(SelectColor, RepeatsTheLastColourAndFallsBackToBlack) {
    const std::vector<RgbColor> one = {{1, 2, 3}};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(select_color(one, i), (RgbColor{1, 2, 3}));
    // With no colours there is no last one to repeat, so every index yields black instead of
    // reading past the end.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(select_color({}, i), kBlack);
    const std::vector<RgbColor> two = {{1, 1, 1}, {2, 2, 2}};
    EXPECT_EQ(select_color(two, 0), (RgbColor{1, 1, 1}));
    // Index 7 lies beyond a list of two, so the last entry, index 1, is used.
    EXPECT_EQ(select_color(two, 7), (RgbColor{2, 2, 2}));
}

TEST(CheckSnapshotTag, RefusesEmptyAndForeignSnapshots) {
    // The first snapshot has no tag byte at all, and the second carries 0xA0 where 0xE0 is
    // expected. Both must give the same error, so the check has to cope with an empty snapshot
    // before it looks at the first byte.
    for (const RgbSnapshot& s : {RgbSnapshot{}, RgbSnapshot{0xA0, 1, 2}}) {
        auto r = check_snapshot_tag(s, 0xE0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "unsupported: restore called with a snapshot from a different controller");
    }
    // The first byte is the tag and the rest is the controller's own data, so the caller gets back
    // {7, 8} without 0xE0.
    const RgbSnapshot mine = {0xE0, 7, 8};
    auto body = check_snapshot_tag(mine, 0xE0);
    ASSERT_TRUE(body);
    EXPECT_EQ(Bytes(body->begin(), body->end()), (Bytes{7, 8}));
}

TEST(ScalePercent, RoundsHalvesUpInIntegers) {
    struct Case {
        std::uint8_t v;
        // These are signed because some scales fall as the percentage rises: with base 1250, slope
        // -10 and divisor 1, a value of 5 gives 1250 - 50 = 1200.
        std::int32_t base, slope, divisor;
        std::uint32_t want;
    };
    // The expected value is (base + slope * v) / divisor, rounded to the nearest integer with
    // halves going up. For v = 75 and slope 2 that is 150 / 100 = 1.5, hence 2, while v = 24 gives
    // 0.48, hence 0.
    for (const auto& c : {
             Case{5, 0, 9, 100, 0},   // 0.45
             Case{6, 0, 9, 100, 1},   // 0.54
             Case{50, 0, 1, 100, 1},  // 0.5 rounds up
             Case{24, 0, 2, 100, 0},  // 0.48
             Case{25, 0, 2, 100, 1},  // 0.5
             Case{75, 0, 2, 100, 2},  // 1.5
             Case{100, 0, 255, 100, 255}, Case{0, 35500, -345, 100, 355}, Case{50, 35500, -345, 100, 183},  // 182.75
             Case{100, 35500, -345, 100, 10}, Case{5, 1250, -10, 1, 1200}, Case{3, 2500, -25, 100, 24},     // 24.25
             Case{2, 2500, -25, 100, 25},                                                                   // 24.5
         }) {
        // The cast to int makes a failure print the percentage as a number, since a std::uint8_t
        // streams as a character.
        EXPECT_EQ(scale_percent(c.v, c.base, c.slope, c.divisor), c.want)
            << int(c.v) << " " << c.base << " " << c.slope << " " << c.divisor;
    }
}

TEST(ScalePercent, ClampsAboveOneHundredSoNoFormulaUnderflows) {
    // 255 counts as 100, giving 1250 - 1000 = 250. Unclamped it would be 1250 - 2550 = -1300,
    // which has no meaning in the unsigned result.
    EXPECT_EQ(scale_percent(255, 1250, -10, 1), 250u);
    EXPECT_EQ(scale_percent(200, 0, 255, 100), 255u);
    EXPECT_EQ(scale_percent(255, 35500, -345, 100), 10u);
    EXPECT_EQ(scale_percent(101, 0, 4, 100), 4u);
}

TEST(ControllerKind, NamesAndWireValues) {
    EXPECT_EQ(controller_kind_name(ControllerKind::EneGpu), "EneGpu");
    EXPECT_EQ(controller_kind_name(ControllerKind::GigabyteFusion2Blackwell), "GigabyteFusion2Blackwell");
    EXPECT_EQ(controller_kind_name(ControllerKind::Colorful), "Colorful");
    EXPECT_EQ(controller_kind_from_u8(13), ControllerKind::PnyArgbEpicX);
    EXPECT_EQ(controller_kind_from_u8(17), std::nullopt);
    int writing = 0;
    // Each value below the count must map to a kind, because the optional is dereferenced without
    // a check. Adding the bools counts the kinds that are identified by writing, so a new kind of
    // that sort has to change the 4 below.
    for (std::uint8_t v = 0; v < kControllerKindCount; ++v)
        writing += identifies_by_writing(*controller_kind_from_u8(v));
    EXPECT_EQ(writing, 4);
    EXPECT_EQ(match_kind_text(MatchKind::PciSlotFallback), "pci_slot_fallback");
    EXPECT_EQ(identified_by_text(IdentifiedBy::VendorPresence), "vendor_presence");
}

}  // namespace
}  // namespace corvane::rgb
