// The Aura direct-register controller: golden logs, snapshot and exact restore.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/i2c_sim/sim.h"
#include "rgb/controllers/aura.h"
#include "rgb/probe.h"

namespace corvane::rgb {
namespace {

using test::i2c_sim::RegisterChip;
using test::i2c_sim::SimBus;
using Log = std::vector<std::string>;

// Each test builds its own simulated bus with one register chip at 0x29 and gets the controller by
// probing it, not by constructing it. The controller reaches the chip through the bus, so ctl is
// declared last and is destroyed first.
struct Fixture {
    SimBus bus;
    std::shared_ptr<RegisterChip> chip = std::make_shared<RegisterChip>();
    std::unique_ptr<RgbController> ctl;

    Fixture() {
        // These two registers must be set before the probe runs, because the probe sees only what
        // the chip holds at that moment.
        chip->regs[0x20] = 0x15;
        chip->regs[0x21] = 0x89;
        bus.attach(0x29, chip);
        const RgbCandidate candidate{false, MatchKind::VendorCatalog, ControllerKind::AuraGpuDirect, 0x29};
        auto probed = probe_controller(bus, false, std::span(&candidate, 1), bus.pauser());
        // A failed probe leaves ctl null, so each test asserts it before use.
        if (probed) ctl = std::move(probed->controller);
        // Drops the probe's own transfers, so that the logs the tests compare hold only what the
        // tests caused.
        bus.take_log();
    }
};

// Fills in the validated form directly, without running validation, and leaves the optional
// parameters at their defaults. A test that wants one, such as speed, sets it afterwards.
ValidatedEffect effect(std::string id, std::vector<RgbColor> colors) {
    ValidatedEffect e;
    e.request.effect = std::move(id);
    e.request.colors = std::move(colors);
    return e;
}

TEST(AuraController, Identity) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    EXPECT_EQ(f.ctl->id(), "asus-aura");
    EXPECT_EQ(f.ctl->display_name(), "ENE/ITE (Aura direct)");
    EXPECT_EQ(f.ctl->zones(), 1u);
    EXPECT_EQ(f.ctl->restore_capability(), RestoreCapability::Exact);
    std::vector<std::string> ids, names;
    for (const auto& m : f.ctl->modes()) {
        ids.emplace_back(m.id);
        names.emplace_back(m.name);
        EXPECT_FALSE(m.speed || m.brightness || m.direction) << m.id;
        EXPECT_EQ(m.colors_min, m.colors_max) << m.id;
        // Off and spectrum-cycle take no colour and the other modes take exactly one, so minimum
        // and maximum agree in both cases.
        EXPECT_EQ(m.colors_max, (m.id == "off" || m.id == "spectrum-cycle") ? 0 : 1) << m.id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"off", "direct", "static", "breathing", "flashing", "spectrum-cycle"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Off", "Direct", "Static", "Breathing", "Flashing", "Spectrum Cycle"}));
}

// Pins the exact writes and their order: red, green and blue go to registers 4, 5 and 6, then the
// mode to register 7. Spectrum-cycle takes no colour and writes the mode alone.
TEST(AuraController, GoldenLogs) {
    const RgbColor c{0x11, 0x22, 0x33};
    // A log line gives the chip address, then the register and the value in hex, so red 0x11
    // appears as a write of 11 to register 04.
    const Log colour_then = {"w 29 [04 11]", "w 29 [05 22]", "w 29 [06 33]"};
    const auto with_mode = [&](const char* mode_line) {
        Log l = colour_then;
        l.push_back(mode_line);
        return l;
    };
    // Off has no mode value of its own: it is the static mode, 01, with all three colours at zero.
    // Static with an empty colour list ends up the same.
    const Log black_static = {"w 29 [04 00]", "w 29 [05 00]", "w 29 [06 00]", "w 29 [07 01]"};
    struct Case {
        const char* what;
        std::function<RgbResult<void>(RgbController&)> op;
        Log want;
    };
    const std::vector<Case> cases = {
        {"set_color", [&](RgbController& k) { return k.set_color(c); }, with_mode("w 29 [07 01]")},
        {"off", [](RgbController& k) { return k.off(); }, black_static},
        {"apply off", [](RgbController& k) { return k.apply(effect("off", {})); }, black_static},
        {"direct", [&](RgbController& k) { return k.apply(effect("direct", {c})); }, with_mode("w 29 [07 01]")},
        {"static",
         [&](RgbController& k) {
             // The second colour must leave no trace: the expected log holds only the writes for
             // the first.
             return k.apply(effect("static", {c, {9, 9, 9}}));
         },
         with_mode("w 29 [07 01]")},
        {"static without colour", [](RgbController& k) { return k.apply(effect("static", {})); }, black_static},
        {"breathing", [&](RgbController& k) { return k.apply(effect("breathing", {c})); }, with_mode("w 29 [07 02]")},
        {"flashing", [&](RgbController& k) { return k.apply(effect("flashing", {c})); }, with_mode("w 29 [07 03]")},
        {"spectrum-cycle", [](RgbController& k) { return k.apply(effect("spectrum-cycle", {})); }, {"w 29 [07 04]"}},
    };
    for (const auto& k : cases) {
        // A new fixture for each case keeps the writes of one out of the log of the next.
        Fixture f;
        ASSERT_TRUE(f.ctl);
        ASSERT_TRUE(k.op(*f.ctl)) << k.what;
        EXPECT_EQ(f.bus.log(), k.want) << k.what;
    }
}

// The colour is valid here and only the speed is not accepted, so the refusal has to come before
// the first colour write.
TEST(AuraController, UnsupportedFormsWriteNothing) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    ValidatedEffect e = effect("breathing", {{1, 2, 3}});
    e.params.speed = 50;
    auto r = f.ctl->apply(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported: effect \"breathing\" has unexpected validated parameter form speed");
    EXPECT_TRUE(f.bus.log().empty());
}

TEST(AuraController, SnapshotAndExactRestore) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    // Four different values, so that a swapped register would show in the snapshot.
    f.chip->regs[4] = 0xA1;
    f.chip->regs[5] = 0xB2;
    f.chip->regs[6] = 0xC3;
    f.chip->regs[7] = 0x03;
    auto snap = f.ctl->snapshot();
    ASSERT_TRUE(snap);
    // A snapshot is the tag byte 0xA0 followed by registers 4 to 7, five bytes in all.
    EXPECT_EQ(*snap, (RgbSnapshot{0xA0, 0xA1, 0xB2, 0xC3, 0x03}));
    EXPECT_EQ(f.bus.take_log(), (Log{"wr 29 [04] #1 -> [A1]", "wr 29 [05] #1 -> [B2]", "wr 29 [06] #1 -> [C3]",
                                     "wr 29 [07] #1 -> [03]"}));
    // Together these two calls change all four registers, ending with mode 04, so the restore
    // cannot pass by leaving things as they are.
    ASSERT_TRUE(f.ctl->set_color({0xCC, 0xCC, 0xCC}));
    ASSERT_TRUE(f.ctl->apply(effect("spectrum-cycle", {})));
    f.bus.take_log();
    RgbSnapshot longer = *snap;
    longer.push_back(0x77);  // extra bytes are ignored
    ASSERT_TRUE(f.ctl->restore(longer));
    EXPECT_EQ(f.bus.log(), (Log{"w 29 [04 A1]", "w 29 [05 B2]", "w 29 [06 C3]", "w 29 [07 03]"}));
    EXPECT_EQ(f.chip->regs[4], 0xA1);
    EXPECT_EQ(f.chip->regs[5], 0xB2);
    EXPECT_EQ(f.chip->regs[6], 0xC3);
    EXPECT_EQ(f.chip->regs[7], 0x03);
}

TEST(AuraController, BadSnapshotsWriteNothing) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    struct Case {
        RgbSnapshot s;
        const char* text;
    };
    // The tag is judged before the length: 0xA0 with three values is one byte short and reported
    // as too short, while an empty snapshot or a full-length one tagged 0xE0 belongs to a
    // different controller.
    for (const auto& c : {Case{{0xA0, 1, 2, 3}, "Aura snapshot too short"}, Case{{0xA0}, "Aura snapshot too short"},
                          Case{{}, "restore called with a snapshot from a different controller"},
                          Case{{0xE0, 1, 2, 3, 4}, "restore called with a snapshot from a different controller"}}) {
        auto r = f.ctl->restore(c.s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RgbError::Kind::Unsupported);
        EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_TRUE(f.bus.log().empty());
}

TEST(AuraController, AFailingTransferStopsTheRest) {
    Fixture f;
    ASSERT_TRUE(f.ctl);
    // The second write fails, so blue and the mode must not be sent. Red has already reached the
    // chip by then and no write undoes it.
    f.bus.fail_at(2);
    auto r = f.ctl->set_color({1, 2, 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
    EXPECT_EQ(f.bus.take_log(), (Log{"w 29 [04 01]", "w 29 [05 02] -> fail"}));
    // The count starts afresh here: the third write of the restore fails, not the third since the
    // fixture was built.
    f.bus.fail_at(3);
    EXPECT_FALSE(f.ctl->restore({0xA0, 1, 2, 3, 4}));
    EXPECT_EQ(f.bus.log(), (Log{"w 29 [04 01]", "w 29 [05 02]", "w 29 [06 03] -> fail"}));
}

}  // namespace
}  // namespace corvane::rgb
