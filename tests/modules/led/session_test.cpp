// Locate, clear, effect and batch sessions over simulated ENE cards.
#include "modules/led/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/write.h"
#include "modules/led/led_fixture.h"

namespace corvane::led {
namespace {

namespace bj = boost::json;
using corvane::test::i2c_sim::EneChip;

// An ENE chip whose register value writes throw once armed: probing only
// selects and reads, so an armed chip throws in the effect, not before.
class ThrowingEne final : public EneChip {
public:
    ThrowingEne() : EneChip("", 1, 1) {}
    // Off at first, so that probing succeeds; the batch test switches it on once the card is set
    // up.
    bool armed = false;
    bool write(rgb::ByteSpan bytes) override {
        // A first byte of 0x00 marks a register selection and goes through, as does an empty
        // write. Other writes throw before the base class sees them, so the simulated registers
        // stay as they were.
        if (armed && !bytes.empty() && bytes[0] != 0x00) throw std::runtime_error("bus exploded");
        return EneChip::write(bytes);
    }
};

class LedSessionTest : public testing::Test {
protected:
    // An ASUS card with an ENE chip on adapter 10 + n at 0000:0n:00.0.
    std::shared_ptr<EneChip> ene_card(unsigned n, std::shared_ptr<EneChip> chip = nullptr) {
        // A caller may hand in its own chip, such as a throwing one; otherwise a plain chip is
        // made.
        if (!chip) chip = std::make_shared<EneChip>("", 1, 1);
        // Latched once before, as a card that has shown any effect is: the
        // apply register reads 1 after every restore.
        chip->regs[0x80A0] = 1;
        // A single digit is put behind a fixed 0, so n has to stay within 0 to 9. Card 2, for
        // instance, is at 0000:02:00.0 on adapter 12, which is the number tests pass to
        // rig.board().
        const std::string bdf = fmt::format("0000:0{}:00.0", n);
        rig.adapter(rig.card(bdf, "0x1043", "0x889C"), 10 + n).attach(0x67, chip);
        return chip;
    }
    // Builds the same PCI address as ene_card() for the same n, and that address is what ties a
    // target to its simulated card. Using an n with no card made for it gives a target without a
    // controller.
    LedTarget target(unsigned n, std::string name = "RTX 4090") {
        return LedTarget{n, LedGpuIdentity{fmt::format("GPU-{}", n), fmt::format("0000:0{}:00.0", n), name, "NVIDIA"}};
    }
    // Success and failure both become one string, so a single comparison covers either outcome.
    static std::string text(const LedResult<bj::object>& r) {
        return r ? json::to_compact(*r) : "error: " + r.error().text();
    }
    // Leaving out the speed means the request does not carry that parameter at all, which is not
    // the same as a speed of 0.
    rgb::EffectRequest req(std::string effect, std::vector<rgb::RgbColor> colors = {},
                           std::optional<std::uint8_t> speed = std::nullopt) {
        rgb::EffectRequest r;
        r.effect = std::move(effect);
        r.colors = std::move(colors);
        r.speed = speed;
        return r;
    }

    led_test::LedRig rig;
};

TEST_F(LedSessionTest, LocateThenClearGivesTheRegistersBack) {
    auto chip = ene_card(1);
    // A value other than zero tells a true restore apart from one that merely clears the
    // registers.
    chip->regs[0x8000] = 0x04;
    const auto before = chip->regs;
    // 80% of 255 is 204, or 0xCC, hence the color cccccc. No effect was applied before and none
    // was given, so the restore preset is not known and only the register snapshot can bring the
    // card back.
    EXPECT_EQ(
        text(run_locate(*rig.state, rig.manifest(), target(1), std::nullopt)),
        R"({"ok":true,"gpuIndex":1,"intent":"locate","vendor":"asus-ene","chip":"ENE-6K5xx","zones":1,"restoreCapability":"exact","restorePresetKnown":false,"color":"cccccc","brightness":80,"animation":"static"})");
    // Without this check a locate that wrote nothing would pass the comparison after the clear.
    EXPECT_NE(chip->regs, before);
    EXPECT_EQ(text(run_clear(*rig.state, 1)), R"({"ok":true,"gpuIndex":1,"intent":"clear"})");
    // Registers that locate was the first to write are missing from the saved map, so they are
    // expected to read 0 again.
    for (const auto& [reg, value] : chip->regs)
        EXPECT_EQ(chip->reg(reg), before.contains(reg) ? before.at(reg) : 0) << reg;
    // Clearing is repeatable: a card already cleared and an index that was never located both give
    // a success with a note.
    EXPECT_EQ(text(run_clear(*rig.state, 1)), R"({"ok":true,"gpuIndex":1,"intent":"clear","note":"no active locate"})");
    EXPECT_EQ(text(run_clear(*rig.state, 77)),
              R"({"ok":true,"gpuIndex":77,"intent":"clear","note":"no active locate"})");
}

TEST_F(LedSessionTest, LocateRestoreEffectThatCannotBeSavedTouchesNothing) {
    ene_card(1);
    auto& board = rig.board(11);
    // The name matches in upper case too. The refusal has to come before the card is touched,
    // which the two counters below show: no transfer on adapter 11 and no device opened.
    EXPECT_EQ(text(run_locate(*rig.state, rig.manifest(), target(1), req("LOCATE"))),
              "error: cannot save the pre-Locate LED effect before changing the card: Locate is transient and cannot "
              "be persisted");
    EXPECT_EQ(board.transfers(), 0u);
    EXPECT_EQ(rig.opens.load(), 0);
}

TEST_F(LedSessionTest, EffectRefusalsAndReply) {
    ene_card(1);
    struct Case {
        rgb::EffectRequest request;
        const char* want;
    };
    const rgb::RgbColor red{0xFF, 0, 0};
    // One row each for an unknown effect, a missing parameter, a parameter the effect does not
    // take, and a wrong number of colors.
    const Case cases[] = {
        {req("x"), R"(error: unsupported: unknown RGB effect "x")"},
        {req("breathing", {red}), R"(error: unsupported: effect "breathing" requires parameter speed)"},
        {req("static", {red}, 5), R"(error: unsupported: effect "static" does not accept parameter speed)"},
        {req("static", {red, red, red}), R"(error: unsupported: effect "static" expects 1..=1 colors, got 3)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(run_single_effect(*rig.state, rig.manifest(), target(1), c.request)), c.want);
    EXPECT_EQ(
        text(run_single_effect(*rig.state, rig.manifest(), target(1), req("static", {red}))),
        R"({"ok":true,"gpuIndex":1,"intent":"effect","effect":"static","vendor":"asus-ene","chip":"ENE-6K5xx","applied":true,"durable":true})");
    // The reply says durable, so the effect must be in the state file as well.
    EXPECT_NE(rig.read_state().find(R"("effect": "static")"), std::string::npos) << rig.read_state();
}

TEST_F(LedSessionTest, BlankNameAppliesButIsNotDurable) {
    ene_card(1);
    // The card takes the effect even though a blank name cannot be saved. The reply stays ok, with
    // durable false and the reason in persistenceError, so a caller has to look at both flags.
    EXPECT_EQ(
        text(run_single_effect(*rig.state, rig.manifest(), target(1, "  "), req("off"))),
        R"({"ok":true,"gpuIndex":1,"intent":"effect","effect":"off","vendor":"asus-ene","chip":"ENE-6K5xx","applied":true,"durable":false,"persistenceError":"LED identity requires a PCI address, GPU name and vendor"})");
}

TEST_F(LedSessionTest, CardWithoutControllerIsCapabilityUnavailable) {
    // Three stages of failure follow, each with its own text: no bus at all, a bus whose device
    // node is missing, and a bus that opens but has no chip on it.
    EXPECT_EQ(text(run_single_effect(*rig.state, rig.manifest(), target(3), req("off"))),
              "error: capability unavailable: 0000:03:00.0: no GPU i2c bus found in sysfs");
    rig.adapter(rig.card("0000:04:00.0", "0x1043", "0x889C"), 20, /*node=*/false);
    EXPECT_EQ(text(run_locate(*rig.state, rig.manifest(), target(4), std::nullopt)),
              "error: capability unavailable: 0000:04:00.0: i2c bus present but /dev/i2c-N is not openable (load the "
              "i2c-dev kernel module, run the worker as root)");
    rig.adapter(rig.card("0000:05:00.0", "0x1043", "0x889C"), 21);
    EXPECT_EQ(text(run_locate(*rig.state, rig.manifest(), target(5), std::nullopt)),
              "error: capability unavailable: 0000:05:00.0: i2c bus present but no known RGB controller answered");
}

TEST_F(LedSessionTest, LocatedCardRefusesEffectsAndAnotherLocateRestoresItFirst) {
    auto chip0 = ene_card(0);
    auto chip1 = ene_card(1);
    const auto before0 = chip0->regs;
    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(0), std::nullopt));
    // An effect now would change registers that the held snapshot is meant to put back, so it is
    // refused until the locate is cleared.
    EXPECT_EQ(text(run_single_effect(*rig.state, rig.manifest(), target(0), req("off"))),
              "error: GPU 0 is being located; clear locate before applying an effect");

    // The restore of card 0 fails: card 1 is not located, card 0 stays.
    rig.board(10).fail_at(1);
    // Adapter 10 belongs to card 0, so the fault hits the restore and not the new locate on
    // adapter 11. Card 0 must remain in the table, because its entry is what a later attempt needs
    // to restore it.
    EXPECT_TRUE(
        text(run_locate(*rig.state, rig.manifest(), target(1), std::nullopt)).starts_with("error: i2c error: "));
    EXPECT_EQ(rig.state->lock_tables()->active_locates.size(), 1u);
    EXPECT_TRUE(rig.state->lock_tables()->active_locates.contains(0));

    // The retry gets past the fault, restores card 0 from the entry it kept and moves the single
    // active locate to card 1.
    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(1), std::nullopt));
    EXPECT_EQ(rig.state->lock_tables()->active_locates.size(), 1u);
    EXPECT_TRUE(rig.state->lock_tables()->active_locates.contains(1));
    for (const auto& [reg, value] : chip0->regs) EXPECT_EQ(value, before0.contains(reg) ? before0.at(reg) : 0) << reg;
}

TEST_F(LedSessionTest, SecondLocateKeepsTheFirstSnapshot) {
    auto chip = ene_card(2);
    const auto before = chip->regs;
    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(2), std::nullopt));
    // A fresh snapshot at this point would record the locate color as the state to return to, and
    // the clear would then leave the card lit in it. The register comparison below catches that.
    auto again = run_locate(*rig.state, rig.manifest(), target(2), std::nullopt);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->at("restorePresetKnown").as_bool());
    ASSERT_TRUE(run_clear(*rig.state, 2));
    for (const auto& [reg, value] : chip->regs) EXPECT_EQ(value, before.contains(reg) ? before.at(reg) : 0) << reg;

    // A restore effect given with the second locate replaces the held one.
    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(2), std::nullopt));
    // "off" is an effect the card accepts, so it becomes the known preset for the clear that
    // follows.
    auto with_restore = run_locate(*rig.state, rig.manifest(), target(2), req("off"));
    ASSERT_TRUE(with_restore);
    EXPECT_TRUE(with_restore->at("restorePresetKnown").as_bool());
    ASSERT_TRUE(run_clear(*rig.state, 2));
    EXPECT_TRUE(rig.state->lock_tables()->active_locates.empty());
}

// A restore effect refused by the card, given with a second locate, is not
// held: the card can still be cleared and another card located.
TEST_F(LedSessionTest, SecondLocateWithARefusedRestoreEffectLeavesTheCardClearable) {
    auto chip1 = ene_card(1);
    ene_card(2);
    const auto before = chip1->regs;
    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(1), std::nullopt));
    auto again = run_locate(*rig.state, rig.manifest(), target(1), req("breathing"));  // lacks its speed
    // The locate itself succeeds, and the refused effect shows only in restorePresetKnown. If it
    // were held, each later clear would fail on it and the card would stay located.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->at("restorePresetKnown").as_bool());
    EXPECT_EQ(text(run_clear(*rig.state, 1)), R"({"ok":true,"gpuIndex":1,"intent":"clear"})");
    for (const auto& [reg, value] : chip1->regs) EXPECT_EQ(value, before.contains(reg) ? before.at(reg) : 0) << reg;

    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(1), std::nullopt));
    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(1), req("breathing")));
    // Locating card 2 first has to restore card 1, so this takes the automatic restore path where
    // the part above used an explicit clear.
    auto other = run_locate(*rig.state, rig.manifest(), target(2), std::nullopt);
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(rig.state->lock_tables()->active_locates.size(), 1u);
    EXPECT_TRUE(rig.state->lock_tables()->active_locates.contains(2));
    ASSERT_TRUE(run_clear(*rig.state, 2));
    // Card 1 has left the table, so it takes effects again.
    EXPECT_TRUE(run_single_effect(*rig.state, rig.manifest(), target(1), req("off")));
}

TEST_F(LedSessionTest, RefusedRestoreEffectFallsBackToTheSnapshotButStaysDurable) {
    auto chip = ene_card(1);
    const auto before = chip->regs;
    auto located = run_locate(*rig.state, rig.manifest(), target(1), req("breathing"));  // lacks its speed
    ASSERT_TRUE(located) << located.error().text();
    // The card refuses the effect for want of a speed, so the snapshot stays the way back and the
    // preset is reported as unknown.
    EXPECT_FALSE(located->at("restorePresetKnown").as_bool());
    ASSERT_TRUE(run_clear(*rig.state, 1));
    for (const auto& [reg, value] : chip->regs) EXPECT_EQ(value, before.contains(reg) ? before.at(reg) : 0) << reg;
    // Saving does not depend on the card accepting the effect: "breathing" is in the state file
    // although it was never shown. "LOCATE" above is different, as it cannot be saved and stops
    // the whole request.
    EXPECT_NE(rig.read_state().find(R"("effect": "breathing")"), std::string::npos);
}

TEST_F(LedSessionTest, LastAppliedEffectIsTheLocateRestorePreset) {
    ene_card(1);
    ASSERT_TRUE(run_single_effect(*rig.state, rig.manifest(), target(1), req("static", {{1, 2, 3}})));
    auto located = run_locate(*rig.state, rig.manifest(), target(1), std::nullopt);
    ASSERT_TRUE(located);
    // No restore effect was passed to this locate, so the preset can only come from the effect
    // applied just before.
    EXPECT_TRUE(located->at("restorePresetKnown").as_bool());
}

TEST_F(LedSessionTest, BatchReportsEachCardAndSavesOnlyTheApplied) {
    ene_card(1);
    ene_card(2);
    ASSERT_TRUE(run_locate(*rig.state, rig.manifest(), target(2), std::nullopt));
    // Card 1 is free, card 3 has no adapter and card 2 is being located, so one card succeeds and
    // two fail for different reasons. Results keep this order.
    auto reply = run_effect_batch(*rig.state, rig.manifest(), {target(1), target(3), target(2)}, req("off"));
    ASSERT_TRUE(reply);
    // The outer ok stays true with two cards failed, and the outer durable is true because the one
    // applied card was saved. Callers must read the entry of each card.
    EXPECT_EQ(
        json::to_compact(*reply),
        R"({"ok":true,"intent":"effect_batch","effect":"off","results":[)"
        R"({"gpuIndex":1,"ok":true,"applied":true,"durable":true},)"
        R"({"gpuIndex":3,"ok":false,"error":"capability unavailable: 0000:03:00.0: no GPU i2c bus found in sysfs","applied":false,"durable":false},)"
        R"({"gpuIndex":2,"ok":false,"error":"GPU 2 is being located; clear locate before applying an effect","applied":false,"durable":false}],"durable":true})");
    const std::string state = rig.read_state();
    EXPECT_NE(state.find("0000:01:00.0"), std::string::npos);
    EXPECT_EQ(state.find("0000:03:00.0"), std::string::npos);
}

TEST_F(LedSessionTest, BatchWithoutPreparedCardsSavesNothing) {
    auto reply = run_effect_batch(*rig.state, rig.manifest(), {target(3)}, req("off"));
    ASSERT_TRUE(reply);
    // With nothing applied there is nothing left unsaved, so durable is true although no state
    // file is made.
    EXPECT_TRUE(reply->at("durable").as_bool());
    EXPECT_EQ(reply->at("results").as_array().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(rig.state_file()));
}

TEST_F(LedSessionTest, BatchSurvivesThreadsThatThrow) {
    ene_card(1);
    ene_card(2);
    auto throwing = std::make_shared<ThrowingEne>();
    ene_card(3, throwing);
    rig.board(12).throw_at(1);  // card 2 throws while probing
    throwing->armed = true;     // card 3 throws in its effect
    // Card 2 throws while being prepared and its entry still has the index 2. Card 3 throws in the
    // effect step, where the entry has a null index. Card 1 must complete in spite of both.
    auto reply = run_effect_batch(*rig.state, rig.manifest(), {target(1), target(2), target(3)}, req("off"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::to_compact(reply->at("results")),
              R"([{"gpuIndex":1,"ok":true,"applied":true,"durable":true},)"
              R"({"gpuIndex":2,"ok":false,"error":"LED preparation task panicked","applied":false,"durable":false},)"
              R"({"gpuIndex":null,"ok":false,"error":"LED effect task panicked","applied":false,"durable":false}])");
}

}  // namespace
}  // namespace corvane::led
