// PNY, EVGA and MSI controllers: every operation and effect branch against
// logs written from the chips' documented byte sequences.
#include <gtest/gtest.h>

#include "fixtures/i2c_sim/sim.h"
#include "fixtures/i2c_sim/vendor_chips.h"
#include "rgb/controllers/factories.h"
#include "rgb/golden_log.h"
#include "rgb/probe.h"

namespace corvane::rgb {
namespace {

using namespace test::i2c_sim;
using namespace golden;

// Stands in for the chips whose expected logs are built with reg_writes. The shared-rule tests
// further down attach it for the packet-based kinds as well.
std::shared_ptr<Chip> reg_chip() { return presence_chip(); }
// A scripted chip with nothing configured is enough here, because the packet tests only compare
// what was sent and read nothing back.
std::shared_ptr<Chip> packet_chip() { return std::make_shared<ScriptedChip>(); }

// --- PNY Lovelace ---------------------------------------------------------------

TEST(PnyLovelace, EveryOperationAndEffectSendsTheDocumentedPackets) {
    // Captured by value in the lambda below and also passed to expect_golden, so the address in
    // the expected lines and the address the chip is attached at cannot drift apart.
    const std::uint8_t a = 0x60;
    // One packet per zone with the zone index in the fourth byte. For kA the three packets are 02
    // 06 FF 00 00 11 22 33, then the same with 01 and with 02. There is no separate opening or
    // commit packet, so the three lines are the whole log of a colour change.
    auto zones = [a](RgbColor c) {
        std::vector<std::string> out;
        for (int z = 0; z < 3; ++z) out.push_back(packet(a, {0x02, 0x06, 0xFF, z, 0x00, c.r, c.g, c.b}));
        return out;
    };
    // Off, the "off" effect and restore all have to end in this single packet, so they share one
    // expected value. The mode byte is zero too, which makes it different from writing black
    // through zones().
    const std::string dark = packet(a, {0x02, 0, 0, 0, 0, 0, 0, 0});
    expect_golden(
        make_pny_lovelace, a, packet_chip,
        {
            {"set_color", set(kA), zones(kA)},
            {"static", fx(effect("static", {kB})), zones(kB)},
            {"off", off(), {dark}},
            {"off effect", fx(effect("off")), {dark}},
            // round(25*(100-2)/100) = 25 (24.5 rounds up); no brightness writes 0xFF.
            {"breathing", fx(effect("breathing", {kC}, 2)), {packet(a, {0x02, 0x02, 0xFF, 25, 0, 0x77, 0x88, 0x99})}},
            // round(178*50/100) = 89; round(255*100/100) = 255.
            {"color-cycle", fx(effect("color-cycle", {}, 50, 100)), {packet(a, {0x02, 0x03, 0xFF, 89, 0, 0, 0, 0})}},
            // round(255*50/100) = 128 (127.5 rounds up).
            {"wave", fx(effect("wave", {}, 0, 50)), {packet(a, {0x02, 0x04, 128, 191, 0, 0, 0, 0})}},
            // round(77*50/100) = 39, round(255*20/100) = 51.
            {"flashing", fx(effect("flashing", {kA}, 50, 20)), {packet(a, {0x02, 0x05, 51, 39, 0, 0x11, 0x22, 0x33})}},
            {"restore is off", restore({0x60}), {dark}},
        });
}

// The speed byte is round(25*(100-speed)/100): speed 2 gives 24.5, which rounds up to 25, while
// speed 3 gives 24.25, which rounds down to 24. Those two neighbours pin the rounding, and 0 and
// 100 pin both ends of the range. Brightness is left out, so the third byte stays 0xFF.
TEST(PnyLovelace, BreathingSpeedCountsDown) {
    // Only the first entry names std::pair. The element type is deduced from it, and the remaining
    // braces convert to that type, so the first entry must stay fully spelled out.
    for (auto [speed, byte] : {std::pair{0, 25}, {2, 25}, {3, 24}, {100, 0}}) {
        SCOPED_TRACE(speed);
        SimBus bus;
        bus.attach(0x60, packet_chip());
        auto k = make_pny_lovelace({bus, 0x60, false, bus.pauser()});
        // The loop variable is an int so that traces print as numbers; the cast gives effect() the
        // byte it takes. The values are at most 100, so nothing is cut off.
        ASSERT_TRUE(k->apply(effect("breathing", {kA}, static_cast<std::uint8_t>(speed))));
        EXPECT_EQ(bus.log(), (std::vector<std::string>{packet(0x60, {0x02, 0x02, 0xFF, byte, 0, 0x11, 0x22, 0x33})}));
    }
}

// --- PNY Epic-X -----------------------------------------------------------------

std::vector<std::string> epic_x_direct(std::uint8_t a, bool known, RgbColor c) {
    // The order of this list is the order of the expected traffic: 0x04, 0x02, then 0x0F. A known
    // subsystem device changes two things at once, the LED count of channel 0x02 (19 instead of
    // 17) and the presence of channel 0x0F with its single LED.
    std::vector<std::pair<int, int>> channels = {{0x04, 24}, {0x02, known ? 19 : 17}};
    if (known) channels.push_back({0x0F, 1});
    std::vector<std::string> out;
    for (auto [ch, leds] : channels) {
        // Each channel is opened by a seven-byte packet before its LED packets. It carries four
        // zeros where the eight-byte LED packets carry index, zero and colour, so the opening
        // packet and the packet for LED 0 are different lines even when the colour is black.
        out.push_back(packet(a, {ch, 0x09, 0xFF, 0, 0, 0, 0}));
        for (int i = 0; i < leds; ++i) out.push_back(packet(a, {ch, 0x09, 0xFF, i, 0x00, c.r, c.g, c.b}));
    }
    return out;
}

// Runs the whole operation list twice because the third setup field changes the channel set. The
// table runner cannot be used here: it passes false for that field on each case.
TEST(PnyEpicX, ChannelsDependOnWhetherTheSubsystemDeviceIsKnown) {
    for (bool known : {false, true}) {
        SCOPED_TRACE(known);
        const std::uint8_t a = 0x60;
        // Each call builds a new bus and controller, so one operation's traffic cannot leak into
        // the next expectation. The checks inside are EXPECT and not ASSERT because ASSERT macros
        // return without a value, which does not compile in a lambda that returns a log.
        auto run = [&](const Op& op) {
            SimBus bus;
            bus.attach(a, packet_chip());
            auto k = make_pny_epic_x({bus, a, known, bus.pauser()});
            EXPECT_EQ(k->zones(), known ? 4u : 3u);
            EXPECT_TRUE(op(*k));
            return bus.take_log();
        };
        // Builds the effect form of the traffic: one packet per channel, made of the channel id
        // followed by the same tail. With a known device that is three packets, otherwise two,
        // regardless of the LED counts.
        auto per_channel = [&](std::initializer_list<int> tail) {
            std::vector<std::string> out;
            // Must list the channels in the same order as epic_x_direct, since the logs are
            // compared line by line.
            std::vector<int> ids = {0x04, 0x02};
            if (known) ids.push_back(0x0F);
            for (int ch : ids) {
                // The packet is assembled at run time because its length depends on the tail. Each
                // int is cast by hand, as a braced list would reject the narrowing from a
                // non-constant int to a byte.
                Bytes p{static_cast<std::uint8_t>(ch)};
                for (int b : tail) p.push_back(static_cast<std::uint8_t>(b));
                out.push_back(packet(a, p));
            }
            return out;
        };
        // Kept in a variable because the log is checked twice, once for its content and once for
        // its length. The length check guards the helper itself: a wrong LED count in both the
        // helper and the controller would pass the first comparison but not the second.
        const auto direct = run(set(kA));
        EXPECT_EQ(direct, epic_x_direct(a, known, kA));
        // 44 LEDs over three channels, or 41 over two, plus one opening packet each.
        EXPECT_EQ(direct.size(), known ? 44u + 3 : 41u + 2);
        EXPECT_EQ(run(fx(effect("direct", {kB}))), epic_x_direct(a, known, kB));
        // off() and the restore below paint each LED black one by one, while the "off" effect
        // sends one zeroed packet per channel. The two ways of going dark have different logs, so
        // neither expectation can replace the other.
        EXPECT_EQ(run(off()), epic_x_direct(a, known, kBlack));
        EXPECT_EQ(run(restore({0x5E})), epic_x_direct(a, known, kBlack));
        EXPECT_EQ(run(fx(effect("off"))), per_channel({0, 0, 0, 0, 0, 0, 0}));
        // round(15*100/100) = 15 at speed 0; round(255*100/100) = 0xFF.
        EXPECT_EQ(run(fx(effect("spectrum-cycle", {}, 0, 100))), per_channel({0x03, 0xFF, 15, 0, 0, 0, 0}));
        // round(95*50/100) = 48 (47.5 rounds up), round(255*50/100) = 128.
        EXPECT_EQ(run(fx(effect("neon", {}, 50, 50))), per_channel({0x04, 128, 48, 0, 0, 0, 0}));
        // Speed 100 brings the speed byte down to 0 and brightness 0 does the same for its byte,
        // so the tail is all zeros after the mode 0x07.
        EXPECT_EQ(run(fx(effect("infinity", {}, 100, 0))), per_channel({0x07, 0, 0, 0, 0, 0, 0}));
        // Brightness 10 gives 255*10/100 = 25.5, which rounds up to 26. Speed 0 gives 95, the
        // slowest value, as for the neon effect whose speed also scales from 95.
        EXPECT_EQ(run(fx(effect("streamer", {}, 0, 10))), per_channel({0x08, 26, 95, 0, 0, 0, 0}));
        EXPECT_EQ(run(fx(effect("rainbow-wave", {}, 90, 100))), per_channel({0x0A, 0xFF, 10, 0, 0, 0, 0}));
    }
}

// --- PNY/Palit Turing-Ada -------------------------------------------------------

TEST(PnyTuringAda, EveryOperationAndEffectWritesTheDocumentedRegisters) {
    const std::uint8_t a = 0x49;
    // The write order is not the address order: blue goes to 0x6E before green goes to 0x6D. The
    // comparison is by line, so sorting these pairs would break the test even though the final
    // register contents would be equal. Brightness is written last.
    auto colour = [a](RgbColor c, int bright) {
        return reg_writes(a, {{0xE0, 0x00}, {0x60, 0x01}, {0x6C, c.r}, {0x6E, c.b}, {0x6D, c.g}, {0x6F, bright}});
    };
    // Brightness goes out as a plain percentage here, 30 staying 30 and the default being 0x64.
    // Speed differs by effect: color-cycle writes 40 unchanged, while strobe at speed 50 writes
    // 128. off() runs the full colour sequence with black, whereas the "off" effect writes just
    // two registers. The two bytes after the 0x9E tag in the restore case leave no trace in the
    // log.
    expect_golden(make_pny_turing_ada, a, reg_chip,
                  {
                      {"set_color", set(kA), colour(kA, 0x64)},
                      {"off", off(), colour(kBlack, 0x64)},
                      {"off effect", fx(effect("off")), reg_writes(a, {{0xE0, 0x00}, {0x60, 0x00}})},
                      {"static", fx(effect("static", {kB}, std::nullopt, 30)), colour(kB, 30)},
                      {"color-cycle", fx(effect("color-cycle", {}, 40)),
                       reg_writes(a, {{0xE0, 0x01}, {0xE1, 0x00}, {0xE2, 40}, {0xE3, 0x1F}})},
                      {"strobe", fx(effect("strobe", {kC}, 50, 70)),
                       reg_writes(a, {{0xE0, 0x02},
                                      {0xE1, 0x00},
                                      {0xE2, 128},
                                      {0xE3, 0x00},
                                      {0xE4, 0x77},
                                      {0xE5, 0x88},
                                      {0xE6, 0x99},
                                      {0xE7, 70},
                                      {0xE8, 0x05}})},
                      {"restore is off", restore({0x9E, 1, 2}), colour(kBlack, 0x64)},
                  });
}

// --- EVGA Pascal ----------------------------------------------------------------

TEST(EvgaPascal, EveryOperationAndEffectWritesTheDocumentedRegisters) {
    const std::uint8_t a = 0x49;
    // The three colour registers come first and the mode register 0x0C last. The effects without a
    // colour, rainbow and off, write only that last register and leave the stored colour alone.
    auto colour = [a](RgbColor c, int mode) {
        return reg_writes(a, {{0x09, c.r}, {0x0A, c.g}, {0x0B, c.b}, {0x0C, mode}});
    };
    // The two restore cases mark the length boundary. Five bytes, the tag 0xE1 and four values,
    // are written back as 1, 2, 3 to the colour registers and 4 to the mode register. Four bytes
    // carry the right tag but no mode, so the controller switches off and reports success.
    expect_golden(make_evga_pascal, a, reg_chip,
                  {
                      {"set_color", set(kA), colour(kA, 0x01)},
                      {"static", fx(effect("static", {kB})), colour(kB, 0x01)},
                      {"breathing", fx(effect("breathing", {kC})), colour(kC, 0x05)},
                      {"rainbow", fx(effect("rainbow")), reg_writes(a, {{0x0C, 0x02}})},
                      {"off", off(), reg_writes(a, {{0x0C, 0x00}})},
                      {"off effect", fx(effect("off")), reg_writes(a, {{0x0C, 0x00}})},
                      {"restore writes back", restore({0xE1, 1, 2, 3, 4}), colour({1, 2, 3}, 4)},
                      {"short restore switches off", restore({0xE1, 1, 2, 3}), reg_writes(a, {{0x0C, 0x00}})},
                  });
}

// Fixes the snapshot layout that the restore case above depends on: the tag 0xE1, then registers
// 0x09 to 0x0C in ascending order. The log check also shows that taking a snapshot writes nothing
// to this chip.
TEST(EvgaPascal, SnapshotReadsFourRegisters) {
    SimBus bus;
    auto chip = presence_chip();
    // Four different values, so that two swapped registers would show up in the result.
    chip->regs[0x09] = 0x12;
    chip->regs[0x0A] = 0x34;
    chip->regs[0x0B] = 0x56;
    chip->regs[0x0C] = 0x05;
    bus.attach(0x49, chip);
    auto k = make_evga_pascal({bus, 0x49, false, bus.pauser()});
    EXPECT_EQ(k->snapshot(), bytes_of({0xE1, 0x12, 0x34, 0x56, 0x05}));
    EXPECT_EQ(bus.log(), (std::vector<std::string>{reg_read(0x49, 0x09, 0x12), reg_read(0x49, 0x0A, 0x34),
                                                   reg_read(0x49, 0x0B, 0x56), reg_read(0x49, 0x0C, 0x05)}));
}

// --- EVGA Turing ----------------------------------------------------------------

std::vector<std::string> turing_framed(std::uint8_t a, std::vector<std::string> body) {
    // Four writes to 0x0E open the frame and three writes close it, so a framed operation costs
    // seven transfers more than its body. Reads can be passed as the body too, which the snapshot
    // test uses.
    return lines({reg_writes(a, {{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}}), body,
                  reg_writes(a, {{0x08, 0x01}, {0x0E, 0xF0}, {0x0E, 0xE0}})});
}

// Two colour slots of four registers each, 0x6C to 0x6F and 0x70 to 0x73, with the brightness
// after its colour. Both slots are written even by effects that use one colour; set_color fills
// the second slot with black.
std::vector<std::string> turing_colours(std::uint8_t a, RgbColor x, int xb, RgbColor y, int yb) {
    return reg_writes(
        a, {{0x6C, x.r}, {0x6D, x.g}, {0x6E, x.b}, {0x6F, xb}, {0x70, y.r}, {0x71, y.g}, {0x72, y.b}, {0x73, yb}});
}

TEST(EvgaTuring, EveryOperationAndEffectIsFramedByUnlockAndClose) {
    const std::uint8_t a = 0x49;
    // The mode register 0x60 comes after colours and timing inside the frame, so a new mode starts
    // with its parameters already in place.
    auto mode = [a](int m) { return reg_writes(a, {{0x60, m}}); };
    // Going dark here means black, brightness 0 and mode 0x00. This differs from set_color with
    // black, which would keep brightness 0x64 and mode 0x01.
    const auto dark = turing_framed(a, lines({turing_colours(a, kBlack, 0, kBlack, 0), mode(0x00)}));
    // 1250 - 10*5 = 1200 = 0x04B0 in every timing pair.
    const auto breathing_timing = reg_writes(a, {{0x74, 0xB0},
                                                 {0x75, 0x04},
                                                 {0x64, 0xB0},
                                                 {0x65, 0x04},
                                                 {0x68, 0xB0},
                                                 {0x69, 0x04},
                                                 {0x62, 0xB0},
                                                 {0x63, 0x04},
                                                 {0x66, 0xB0},
                                                 {0x67, 0x04}});
    // 2500 - 20*50 = 1500 = 0x05DC.
    const auto flashing_timing = reg_writes(a, {{0x74, 0xDC},
                                                {0x75, 0x05},
                                                {0x64, 0x00},
                                                {0x65, 0x00},
                                                {0x68, 0xDC},
                                                {0x69, 0x05},
                                                {0x62, 0x00},
                                                {0x63, 0x00},
                                                {0x66, 0xDC},
                                                {0x67, 0x05}});
    std::vector<std::pair<int, int>> restored{{0x19, 1}};
    // Builds a full 24-byte snapshot: tag, the value for 0x19, then one value for each of the 22
    // registers 0x60 to 0x75. The values equal their own index in the snapshot, for example 0x60 -
    // 0x5E = 2 at index 2 and 0x75 - 0x5E = 23 at index 23, so an offset error gives a wrong value
    // on a visible line.
    Bytes snap{0xE2, 1};
    for (int r = 0x60; r <= 0x75; ++r) snap.push_back(static_cast<std::uint8_t>(r - 0x5E));
    // The write-back starts with 0x19 and then climbs from 0x60, in the same order as the bytes of
    // the snapshot. The mode register 0x60 is therefore written before the colours here, unlike in
    // the effects.
    std::vector<std::string> restore_body = reg_writes(a, {{0x19, 1}});
    for (int r = 0x60; r <= 0x75; ++r) {
        // reg_writes returns a list even for one pair, so its single line is appended to the
        // growing body.
        const auto more = reg_writes(a, {{r, r - 0x5E}});
        restore_body.insert(restore_body.end(), more.begin(), more.end());
    }
    // The short restore uses 23 bytes, one below the full size, all equal to 0xE2. The parentheses
    // mean count and value; braces would make a two-byte snapshot. The tag is right, so the length
    // alone causes the dark sequence. Breathing with one colour fills both slots with it, where
    // static leaves the second slot black.
    expect_golden(
        make_evga_turing, a, reg_chip,
        {
            {"set_color", set(kA), turing_framed(a, lines({turing_colours(a, kA, 0x64, kBlack, 0x64), mode(0x01)}))},
            {"off", off(), dark},
            {"off effect", fx(effect("off")), dark},
            {"static", fx(effect("static", {kB}, std::nullopt, 40)),
             turing_framed(a, lines({turing_colours(a, kB, 40, kBlack, 40), mode(0x01)}))},
            {"spectrum-cycle", fx(effect("spectrum-cycle", {}, std::nullopt, 100)),
             turing_framed(a, lines({turing_colours(a, kBlack, 100, kBlack, 100), mode(0x0F)}))},
            {"breathing with two colours", fx(effect("breathing", {kA, kB}, 5, 100)),
             turing_framed(a, lines({turing_colours(a, kA, 100, kB, 100), breathing_timing, mode(0x22)}))},
            {"breathing with one colour repeats it", fx(effect("breathing", {kC}, 5, 60)),
             turing_framed(a, lines({turing_colours(a, kC, 60, kC, 60), breathing_timing, mode(0x22)}))},
            {"flashing", fx(effect("flashing", {kA, kB}, 50, 10)),
             turing_framed(a, lines({turing_colours(a, kA, 10, kB, 10), flashing_timing, mode(0x33)}))},
            {"restore writes back", restore(snap), turing_framed(a, restore_body)},
            {"short restore switches off", restore(Bytes(23, 0xE2)), dark},
        });
}

// A round trip over real register contents: fill, snapshot, disturb, restore, compare. It
// complements the table above, which checks the restore traffic but not the resulting chip state.
TEST(EvgaTuring, SnapshotIsFramedAndRestoresEveryRegisterExactly) {
    SimBus bus;
    auto chip = presence_chip();
    chip->regs[0x19] = 0x5A;
    // Gives 0xE0 for register 0x60 up to 0xF5 for 0x75, so each register holds a distinct value
    // and the sum still fits in a byte.
    for (int r = 0x60; r <= 0x75; ++r) chip->regs[r] = static_cast<std::uint8_t>(0x80 + r);
    // A copy, not a reference. The chip object is shared with the bus, so its registers change
    // under the operations below.
    const auto before = chip->regs;
    bus.attach(0x49, chip);
    auto k = make_evga_turing({bus, 0x49, false, bus.pauser()});

    auto snap = k->snapshot();
    ASSERT_TRUE(snap);
    // One tag byte, one for 0x19 and 22 for 0x60 to 0x75. The fatal form is needed because the
    // next lines index into the snapshot.
    ASSERT_EQ(snap->size(), 24u);
    EXPECT_EQ((*snap)[0], 0xE2);
    EXPECT_EQ((*snap)[1], 0x5A);
    std::vector<std::string> reads{reg_read(0x49, 0x19, 0x5A)};
    for (int r = 0x60; r <= 0x75; ++r) reads.push_back(reg_read(0x49, r, 0x80 + r));
    // Even a read-only operation is wrapped in the unlock and close writes on this chip, with the
    // reads between them in register order.
    EXPECT_EQ(bus.take_log(), turing_framed(0x49, reads));

    // Flashing overwrites the mode, both colours and the timing pairs. It does not write 0x19,
    // 0x61, 0x6A or 0x6B, so for those the comparison below only shows that restore put back the
    // value already there.
    ASSERT_TRUE(k->apply(effect("flashing", {kA, kB}, 30, 30)));
    ASSERT_TRUE(k->restore(*snap));
    EXPECT_EQ(chip->regs[0x19], before[0x19]);
    for (int r = 0x60; r <= 0x75; ++r) EXPECT_EQ(chip->regs[r], before[r]) << r;
}

// Pins what happens when a body write fails: the error is returned at once and the three closing
// writes are not sent. A caller cannot count on the frame being closed after an error.
TEST(EvgaTuring, AFailureInsideTheFrameLeavesTheChipUnlocked) {
    SimBus bus;
    bus.attach(0x49, presence_chip());
    auto k = make_evga_turing({bus, 0x49, false, bus.pauser()});
    // Four unlock writes, then the first colour register fails.
    bus.fail_at(5);
    auto r = k->apply(effect("breathing", {kA}, 10, 10));
    ASSERT_FALSE(r);
    // The full text is compared, including the prefix that display() puts before the transfer
    // message. 121 is the Linux error number for a remote I/O error.
    EXPECT_EQ(r.error().display(), "i2c error: I2C_RDWR ioctl failed: Remote I/O error (os error 121)");
    // The failing line is spelled out by hand because reg_writes produces the lines of successful
    // writes. It is the last line, which shows that the second colour byte was not attempted.
    EXPECT_EQ(bus.log(), lines({reg_writes(0x49, {{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}}),
                                {"w 49 [6C 11] -> fail"}}));
}

// --- EVGA Ampere ----------------------------------------------------------------

std::vector<std::string> ampere(std::uint8_t a, std::vector<Bytes> blocks, int mode) {
    // Each operation is an unlock packet, zero or more parameter packets and a commit packet
    // carrying the mode. The second byte of these packets is the number of bytes that follow it:
    // here 0x04 for C6 EB EA 15.
    std::vector<std::string> out{packet(a, {0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15})};
    for (const Bytes& b : blocks) out.push_back(packet(a, b));
    // The length 0x09 covers the mode, seven 0xFF bytes and the closing 0x01. The mode is in this
    // last packet, so the parameters reach the chip before the effect is selected.
    out.push_back(packet(a, {0xC0, 0x09, mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    return out;
}

TEST(EvgaAmpere, EveryOperationAndEffectIsUnlockedAndCommitted) {
    const std::uint8_t a = 0x2D;
    // Filler for one colour slot, four bytes like a used slot with its brightness and colour.
    const Bytes unused{0xFF, 0xFF, 0xFF, 0xFF};
    // Builds a packet with a fixed set of seven colour slots. Two given colours make 8 bytes, five
    // unused slots add 20 and the timing adds 2, which is 30 or 0x1E as the length byte says. More
    // than seven colours would break that length, as nothing here cuts the list. The timing goes
    // low byte first, so 1000 is passed as 0xE8, 0x03.
    auto slots = [&](int reg, int bright, std::vector<RgbColor> given, int t_lo, int t_hi) {
        Bytes b{static_cast<std::uint8_t>(reg), 0x1E};
        for (RgbColor c : given) b.insert(b.end(), {static_cast<std::uint8_t>(bright), c.r, c.g, c.b});
        for (std::size_t i = given.size(); i < 7; ++i) b.insert(b.end(), unused.begin(), unused.end());
        b.insert(b.end(), {static_cast<std::uint8_t>(t_lo), static_cast<std::uint8_t>(t_hi)});
        return b;
    };
    // off() sends black at brightness 0xFF with mode 0x01, while the "off" effect has no parameter
    // packet and commits mode 0x00. Effects with a colour list send the number of colours in a
    // packet of its own (0xE5 or 0xE6) before the slots. For color-stack a further packet carries
    // the direction, 1 for left and 0 for right.
    expect_golden(
        make_evga_ampere, a, packet_chip,
        {
            {"set_color", set(kA), ampere(a, {{0xC1, 0x04, 0xFF, 0x11, 0x22, 0x33}}, 0x01)},
            {"off", off(), ampere(a, {{0xC1, 0x04, 0xFF, 0, 0, 0}}, 0x01)},
            {"off effect", fx(effect("off")), ampere(a, {}, 0x00)},
            // round(255*50/100) = 128.
            {"static", fx(effect("static", {kB}, std::nullopt, 50)),
             ampere(a, {{0xC1, 0x04, 128, 0x44, 0x55, 0x66}}, 0x01)},
            // 20000 = 0x4E20 at speed 0.
            {"breathing with one colour repeats it", fx(effect("breathing", {kA}, 0, 100)),
             ampere(a, {{0xC5, 0x09, 0xFF, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x20, 0x4E}}, 0x02)},
            // 20000 - 190*100 = 1000 = 0x03E8.
            {"breathing with two colours", fx(effect("breathing", {kA, kC}, 100, 0)),
             ampere(a, {{0xC5, 0x09, 0x00, 0x11, 0x22, 0x33, 0x77, 0x88, 0x99, 0xE8, 0x03}}, 0x02)},
            // 20000 - 9500 = 10500 = 0x2904.
            {"spectrum-cycle", fx(effect("spectrum-cycle", {}, 50, 100)),
             ampere(a, {{0xC9, 0x03, 0xFF, 0x04, 0x29}}, 0x03)},
            {"color-cycle with two colours", fx(effect("color-cycle", {kA, kB}, 100, 100)),
             ampere(a, {{0xE5, 0x04, 0x02, 0xFF, 0xFF, 0xFF}, slots(0xCD, 0xFF, {kA, kB}, 0xE8, 0x03)}, 0x04)},
            {"rainbow-wave", fx(effect("rainbow-wave", {}, 100, 20)), ampere(a, {{0xD1, 0x03, 51, 0xE8, 0x03}}, 0x05)},
            // round(355 - 3.45*50) = 183 = 0xB7.
            {"wave", fx(effect("wave", {kC}, 50, 100)),
             ampere(a, {{0xD5, 0x06, 0xFF, 0x77, 0x88, 0x99, 0xB7, 0x00}}, 0x06)},
            // 10000 - 95*100 = 500 = 0x01F4.
            {"star", fx(effect("star", {}, 100, 100)), ampere(a, {{0xD9, 0x03, 0xFF, 0xF4, 0x01}}, 0x07)},
            {"color-stack to the left", fx(effect("color-stack", {kA, kB, kC}, 0, 100, Direction::Left)),
             ampere(a,
                    {{0xE6, 0x04, 0x03, 0xFF, 0xFF, 0xFF},
                     {0xEB, 0x04, 0x01, 0xFF, 0xFF, 0xFF},
                     slots(0xDD, 0xFF, {kA, kB, kC}, 0x20, 0x4E)},
                    0x08)},
            {"color-stack to the right", fx(effect("color-stack", {kA, kB}, 0, 100, Direction::Right)),
             ampere(a,
                    {{0xE6, 0x04, 0x02, 0xFF, 0xFF, 0xFF},
                     {0xEB, 0x04, 0x00, 0xFF, 0xFF, 0xFF},
                     slots(0xDD, 0xFF, {kA, kB}, 0x20, 0x4E)},
                    0x08)},
            {"restore is off", restore({0xE3}), ampere(a, {{0xC1, 0x04, 0xFF, 0, 0, 0}}, 0x01)},
        });
}

TEST(EvgaAmpere, WaveTimingRoundsHalvesUp) {
    for (auto [speed, t] : {std::pair{0, 355}, {50, 183}, {100, 10}, {1, 352}}) {
        SCOPED_TRACE(speed);
        SimBus bus;
        bus.attach(0x2D, packet_chip());
        auto k = make_evga_ampere({bus, 0x2D, false, bus.pauser()});
        ASSERT_TRUE(k->apply(effect("wave", {kA}, static_cast<std::uint8_t>(speed), 100)));
        // Index 1 is the parameter packet, between the unlock packet at 0 and the commit packet at
        // 2. at() throws if the log is shorter, where plain indexing would be undefined behaviour.
        EXPECT_EQ(bus.log().at(1), packet(0x2D, {0xD5, 0x06, 0xFF, 0x11, 0x22, 0x33, t & 0xFF, t >> 8}));
    }
}

// --- EVGA GP102 -----------------------------------------------------------------

TEST(EvgaGp102, WritesGoToAddress0x4AWhereverTheChipWasProbed) {
    // All seven writes carry the fixed address 0x4A, whatever address the candidate names. The
    // colour is enclosed by writes to 0x0E, two before it and one after.
    auto seq = [](RgbColor c) {
        return reg_writes(
            0x4A, {{0x0C, 0x01}, {0x0E, 0xE5}, {0x0E, 0xE9}, {0x09, c.r}, {0x0A, c.g}, {0x0B, c.b}, {0x0E, 0xE0}});
    };
    // Two chips are needed: the one at 0x49 answers the identification read and the one at 0x4A
    // receives the colour writes. With only the first attached, probing would have its answer but
    // the writes would have no chip to reach.
    SimBus bus;
    bus.attach(0x49, gp102_chip(0x91));
    bus.attach(0x4A, presence_chip());
    const RgbCandidate cand{false, MatchKind::ExactBoard, ControllerKind::EvgaGp102, 0x49};
    auto found = probe_controller(bus, false, std::span(&cand, 1), bus.pauser());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identified_by, IdentifiedBy::Signature);
    // Identification costs one read of register 0x04 and no write. Taking the log also empties it,
    // so each comparison below sees the traffic of a single operation.
    EXPECT_EQ(bus.take_log(), (std::vector<std::string>{reg_read(0x49, 0x04, 0x91)}));
    // The controller is owned by the probe result, so this reference is valid only as long as
    // found lives.
    RgbController& k = *found->controller;
    ASSERT_TRUE(k.set_color(kA));
    EXPECT_EQ(bus.take_log(), seq(kA));
    ASSERT_TRUE(k.apply(effect("direct", {kB})));
    EXPECT_EQ(bus.take_log(), seq(kB));
    // off(), the "off" effect and restore with the tag 0xE4 all give the colour sequence with
    // black. This chip has no separate off mode in the expected traffic.
    ASSERT_TRUE(k.off());
    EXPECT_EQ(bus.take_log(), seq(kBlack));
    ASSERT_TRUE(k.apply(effect("off")));
    EXPECT_EQ(bus.take_log(), seq(kBlack));
    ASSERT_TRUE(k.restore({0xE4}));
    EXPECT_EQ(bus.take_log(), seq(kBlack));
}

// --- MSI v1 ---------------------------------------------------------------------

std::vector<std::string> msi_colours(std::uint8_t a, RgbColor x, RgbColor y, RgbColor z) {
    // The first colour lives at 0x30 to 0x32 but is written before the other two at 0x27 to 0x2C.
    // Nine separate writes result, and their order is part of the expectation.
    return reg_writes(a, {{0x30, x.r},
                          {0x31, x.g},
                          {0x32, x.b},
                          {0x27, y.r},
                          {0x28, y.g},
                          {0x29, y.b},
                          {0x2A, z.r},
                          {0x2B, z.g},
                          {0x2C, z.b}});
}

// Covers the table of operations for the first register layout. set_color and off() write only the
// first colour, while the effects that take colours write all three slots and repeat the last
// given colour: breathing with kA and kB becomes kA, kB, kB.
TEST(MsiV1, EveryOperationAndEffectBeginsWithTheLeadingWrite) {
    const std::uint8_t a = 0x68;
    // Expected ahead of each operation in this test, including both "off" forms and the restores
    // that end dark.
    const auto lead = reg_writes(a, {{0x26, 0x00}});
    auto colour = [&](RgbColor c) {
        return lines({lead, reg_writes(a, {{0x30, c.r}, {0x31, c.g}, {0x32, c.b}, {0x36, 0x64}, {0x22, 0x13}})});
    };
    // Layout of the 14 bytes: the two-byte marker 0x33 0x01, then mode 0x04, brightness 0x50,
    // speed 0x02, then nine colour bytes. The restore case writes them back in another order,
    // colours first and mode last.
    Bytes snap = bytes_of({0x33, 0x01, 0x04, 0x50, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Speed is turned into a step: 25 gives 0x02, 75 gives 0x01 and 24 gives 0x04. The short
    // restore has 13 bytes, one too few, and the other dark restore has 0x00 as its second byte;
    // both are accepted and switch off. An unknown first byte is an error instead, as a later test
    // checks.
    expect_golden(
        make_msi_v1, a, reg_chip,
        {
            {"set_color", set(kA), colour(kA)},
            {"off", off(), colour(kBlack)},
            {"off effect", fx(effect("off")), lines({lead, reg_writes(a, {{0x22, 0x01}})})},
            {"static with one colour", fx(effect("static", {kA}, std::nullopt, 50)),
             lines({lead, msi_colours(a, kA, kA, kA), reg_writes(a, {{0x36, 50}, {0x22, 0x13}})})},
            {"static with three colours", fx(effect("static", {kA, kB, kC}, std::nullopt, 100)),
             lines({lead, msi_colours(a, kA, kB, kC), reg_writes(a, {{0x36, 100}, {0x22, 0x13}})})},
            {"breathing", fx(effect("breathing", {kA, kB}, 25, 10)),
             lines({lead, msi_colours(a, kA, kB, kB), reg_writes(a, {{0x36, 10}, {0x38, 0x02}, {0x22, 0x04}})})},
            {"wave", fx(effect("wave", {kC}, 75, 0)),
             lines({lead, msi_colours(a, kC, kC, kC), reg_writes(a, {{0x36, 0}, {0x38, 0x01}, {0x22, 0x1F}})})},
            {"rainbow without colours", fx(effect("rainbow", {}, 24, 100)),
             lines({lead, reg_writes(a, {{0x36, 100}, {0x38, 0x04}, {0x22, 0x08}})})},
            {"lightning without colours", fx(effect("lightning", {}, 100, 1)),
             lines({lead, reg_writes(a, {{0x36, 1}, {0x38, 0x01}, {0x22, 0x15}})})},
            // The mode register goes last, after speed and brightness.
            {"restore writes back", restore(snap),
             lines({lead, msi_colours(a, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}),
                    reg_writes(a, {{0x38, 0x02}, {0x36, 0x50}, {0x22, 0x04}})})},
            {"a v2 marker switches off", restore({0x33, 0x00}), colour(kBlack)},
            {"short restore switches off", restore({0x33, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), colour(kBlack)},
        });
}

// Covers the mode codes that the table above does not contain: twelve effects that are given a
// colour here and two that take none. Together with the six modes in that table this accounts for
// the twenty modes the controller lists.
TEST(MsiV1, ModeCodesOfTheColourEffects) {
    const std::pair<const char*, int> codes[] = {
        {"raindrop", 0x1A},   {"patrolling", 0x05}, {"meteor", 0x16},   {"stack", 0x0D},
        {"rhythm", 0x0B},     {"flowing", 0x09},    {"whirling", 0x0F}, {"twisting", 0x11},
        {"laminating", 0x1D}, {"fade-in", 0x14},    {"flashing", 0x02}, {"double-flashing", 0x03},
    };
    for (auto [id, code] : codes) {
        SCOPED_TRACE(id);
        SimBus bus;
        auto chip = presence_chip();
        bus.attach(0x68, chip);
        auto k = make_msi_v1({bus, 0x68, false, bus.pauser()});
        ASSERT_TRUE(k->apply(effect(id, {kA}, 50, 50)));
        // The mode register is written last, so the last log line is enough to check the code and
        // the test does not repeat the parameter writes. front() takes the only line out of the
        // one-pair list.
        EXPECT_EQ(bus.log().back(), reg_writes(0x68, {{0x22, code}}).front());
    }
    // These two effects take no colours, so they need their own loop with an empty colour list.
    for (auto [id, code] : {std::pair{"magic", 0x07}, {"streaming", 0x06}}) {
        SCOPED_TRACE(id);
        SimBus bus;
        bus.attach(0x68, presence_chip());
        auto k = make_msi_v1({bus, 0x68, false, bus.pauser()});
        ASSERT_TRUE(k->apply(effect(id, {}, 50, 50)));
        EXPECT_EQ(bus.log().back(), reg_writes(0x68, {{0x22, code}}).front());
    }
}

// Checks snapshot layout, read order and round trip at once. The reads follow the regs array, with
// the mode register 0x22 after the colours, but the snapshot stores the mode, brightness and speed
// before them.
TEST(MsiV1, SnapshotRestoresEveryRegisterExactly) {
    SimBus bus;
    auto chip = presence_chip();
    const std::uint8_t regs[] = {0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x22, 0x36, 0x38};
    // Register regs[i] holds 0xB0 + i, so a byte in the snapshot tells which read it came from.
    // The mode register is entry 9 and holds 0xB9, which is why 0xB9 follows the marker in the
    // expected bytes.
    for (int i = 0; i < 12; ++i) chip->regs[regs[i]] = static_cast<std::uint8_t>(0xB0 + i);
    const auto before = chip->regs;
    bus.attach(0x68, chip);
    auto k = make_msi_v1({bus, 0x68, false, bus.pauser()});

    auto snap = k->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, bytes_of({0x33, 0x01, 0xB9, 0xBA, 0xBB, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8}));
    // Taking a snapshot is not free of writes on this chip: the leading write to 0x26 precedes the
    // twelve reads.
    std::vector<std::string> log = reg_writes(0x68, {{0x26, 0x00}});
    for (int i = 0; i < 12; ++i) log.push_back(reg_read(0x68, regs[i], static_cast<std::uint8_t>(0xB0 + i)));
    EXPECT_EQ(bus.take_log(), log);

    // Static overwrites the colours, brightness and mode but not the speed register 0x38, so for
    // that one the later comparison shows only that restore rewrote the same value.
    ASSERT_TRUE(k->apply(effect("static", {kA, kB, kC}, std::nullopt, 7)));
    ASSERT_TRUE(k->restore(*snap));
    for (std::uint8_t r : regs) EXPECT_EQ(chip->regs[r], before[r]) << int(r);
    // Writing the mode last matters for the order as well as the content, so the final register
    // state alone would not prove it.
    EXPECT_EQ(bus.log().back(), reg_writes(0x68, {{0x22, 0xB9}}).front());
}

// Speeds below 25 give 4, from 25 to 74 give 2 and from 75 give 1, so a larger byte means slower.
// The cases sit on both sides of each step, and both controller versions must agree.
TEST(Msi, SpeedBytesStepAtTwentyFiveAndSeventyFive) {
    for (auto [speed, byte] : {std::pair{0, 4}, {24, 4}, {25, 2}, {74, 2}, {75, 1}, {100, 1}}) {
        SCOPED_TRACE(speed);
        SimBus bus;
        auto chip = presence_chip();
        bus.attach(0x68, chip);
        auto v1 = make_msi_v1({bus, 0x68, false, bus.pauser()});
        ASSERT_TRUE(v1->apply(effect("rainbow", {}, static_cast<std::uint8_t>(speed), 50)));
        EXPECT_EQ(chip->regs[0x38], byte);
        auto v2 = make_msi_v2({bus, 0x68, false, bus.pauser()});
        // Both controllers drive the same chip. Without this reset the second check would pass on
        // the byte that v1 left behind.
        chip->regs[0x38] = 0;
        ASSERT_TRUE(v2->apply(effect("magic", {}, static_cast<std::uint8_t>(speed), 50)));
        EXPECT_EQ(chip->regs[0x38], byte);
    }
}

// --- MSI v2 ---------------------------------------------------------------------

// Every v2 write is followed by a 20 ms pause.
std::vector<std::string> paced(std::vector<std::string> writes) {
    // Doubles the list: two writes become four lines, and the last write has its pause as well.
    // The vector is taken by value, so its strings can be moved out.
    std::vector<std::string> out;
    for (auto& w : writes) {
        out.push_back(std::move(w));
        out.push_back("pause 20ms");
    }
    return out;
}

// Each colour is one packet to a single register address, with blue first: kA at 0x27 becomes 27
// 33 22 11. The next colour uses 0x28, not an address three further on. This is unlike the
// first-colour registers 0x30 to 0x32, which take one byte each in red, green, blue order.
std::vector<std::string> v2_slots(std::uint8_t a, std::initializer_list<RgbColor> colours) {
    std::vector<std::string> out;
    int reg = 0x27;
    // The elements of a braced list are evaluated from left to right, so the increment takes
    // effect once per packet and the packet holds the address before it.
    for (RgbColor c : colours) out.push_back(packet(a, {reg++, c.b, c.g, c.r}));
    return out;
}

TEST(MsiV2, EveryOperationAndEffectPausesAfterEachWrite) {
    const std::uint8_t a = 0x68;
    // The opening writes the mode register 0x22 too, with 0x1C, and the real mode follows at the
    // end. The "off" effect is the exception: it goes straight from 0x2E to mode 0x01.
    const auto open = reg_writes(a, {{0x2E, 0x00}, {0x22, 0x1C}});
    auto c1 = [a](RgbColor c) { return reg_writes(a, {{0x30, c.r}, {0x31, c.g}, {0x32, c.b}}); };
    // 20 + round(80*50/100) = 60.
    const auto tail50 = [a](int code) { return reg_writes(a, {{0x36, 60}, {0x38, 0x02}, {0x22, code}}); };
    // Shared by off(), the marker restore and the restore of a v1 snapshot, which all end in the
    // same colour sequence with black.
    const auto black = paced(lines({open, c1(kBlack), reg_writes(a, {{0x36, 0x64}, {0x22, 0x13}})}));
    // Register 0x46 combines two choices. Its low bit is set when colours are supplied and the
    // next bit when the direction is left: wave gives 3 or 1, rainbow-wave 2 or 0. Color-cycle and
    // magic share mode 0x07 and differ in this register in the same way. Missing slots repeat the
    // last colour, up to three slots for color-cycle and wave, two for fade-in and breathing.
    // Brightness starts at 20, so brightness 0 is not dark.
    expect_golden(make_msi_v2, a, reg_chip,
                  {
                      {"set_color", set(kA), paced(lines({open, c1(kA), reg_writes(a, {{0x36, 0x64}, {0x22, 0x13}})}))},
                      {"off", off(), black},
                      {"off effect", fx(effect("off")), paced(reg_writes(a, {{0x2E, 0x00}, {0x22, 0x01}}))},
                      {"static at brightness 0", fx(effect("static", {kB}, std::nullopt, 0)),
                       paced(lines({open, c1(kB), reg_writes(a, {{0x36, 20}, {0x22, 0x13}})}))},
                      {"static at brightness 100", fx(effect("static", {kB}, std::nullopt, 100)),
                       paced(lines({open, c1(kB), reg_writes(a, {{0x36, 100}, {0x22, 0x13}})}))},
                      {"patrolling writes only colour 1", fx(effect("patrolling", {kA, kB}, 50, 50)),
                       paced(lines({open, c1(kA), tail50(0x05)}))},
                      {"meteor", fx(effect("meteor", {kC}, 50, 50)), paced(lines({open, c1(kC), tail50(0x16)}))},
                      {"flowing", fx(effect("flowing", {kC}, 50, 50)), paced(lines({open, c1(kC), tail50(0x09)}))},
                      {"whirling", fx(effect("whirling", {kC}, 50, 50)), paced(lines({open, c1(kC), tail50(0x0F)}))},
                      {"flashing", fx(effect("flashing", {kC}, 50, 50)), paced(lines({open, c1(kC), tail50(0x02)}))},
                      {"double-flashing", fx(effect("double-flashing", {kC}, 50, 50)),
                       paced(lines({open, c1(kC), tail50(0x03)}))},
                      {"color-cycle", fx(effect("color-cycle", {kA, kB}, 50, 50)),
                       paced(lines({open, reg_writes(a, {{0x46, 0x01}}), v2_slots(a, {kA, kB, kB}), tail50(0x07)}))},
                      {"wave to the left with one colour", fx(effect("wave", {kA}, 50, 50, Direction::Left)),
                       paced(lines({open, reg_writes(a, {{0x46, 0x03}}), v2_slots(a, {kA, kA, kA}), tail50(0x08)}))},
                      {"wave to the right", fx(effect("wave", {kA, kB, kC}, 50, 50, Direction::Right)),
                       paced(lines({open, reg_writes(a, {{0x46, 0x01}}), v2_slots(a, {kA, kB, kC}), tail50(0x08)}))},
                      {"fade-in", fx(effect("fade-in", {kA, kB}, 50, 50)),
                       paced(lines({open, v2_slots(a, {kA, kB}), tail50(0x14)}))},
                      {"breathing with one colour", fx(effect("breathing", {kC}, 50, 50)),
                       paced(lines({open, v2_slots(a, {kC, kC}), tail50(0x04)}))},
                      {"rainbow-wave to the left", fx(effect("rainbow-wave", {}, 50, 50, Direction::Left)),
                       paced(lines({open, reg_writes(a, {{0x46, 0x02}}), tail50(0x08)}))},
                      {"rainbow-wave to the right", fx(effect("rainbow-wave", {}, 50, 50, Direction::Right)),
                       paced(lines({open, reg_writes(a, {{0x46, 0x00}}), tail50(0x08)}))},
                      {"magic", fx(effect("magic", {}, 50, 50)),
                       paced(lines({open, reg_writes(a, {{0x46, 0x00}}), tail50(0x07)}))},
                      {"streaming", fx(effect("streaming", {}, 50, 50)), paced(lines({open, tail50(0x06)}))},
                      {"lightning", fx(effect("lightning", {}, 50, 50)), paced(lines({open, tail50(0x15)}))},
                      {"restore is off", restore({0x33, 0x00}), black},
                      {"a v1 snapshot also restores as off",
                       restore(bytes_of({0x33, 0x01, 4, 5, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9})), black},
                  });
}

// The marker shares its first byte with v1 and has 0x00 in the second place, which is how v1 tells
// it from its own 14-byte form. An empty log means no pause was made either.
TEST(MsiV2, SnapshotIsAMarkerThatNeverTouchesTheChip) {
    SimBus bus;
    bus.attach(0x68, presence_chip());
    auto k = make_msi_v2({bus, 0x68, false, bus.pauser()});
    EXPECT_EQ(k->snapshot(), bytes_of({0x33, 0x00}));
    EXPECT_TRUE(bus.log().empty());
}

// --- shared rules ---------------------------------------------------------------

struct Kind {
    const char* name;
    // Plain function pointers, so the loops below can build each controller the same way.
    Factory make;
    // The address at which the chip is attached and the controller is made. For the GP102 entry it
    // is 0x4A, where its writes go, and not the 0x49 used when probing for it.
    std::uint8_t address;
    Bytes tag_only;  // the snapshot of a chip that cannot be read, or empty
    // Names the vendor and is shared by several entries, so it cannot identify a controller. The
    // display name is what tells the entries apart.
    const char* id;
    const char* display;
    // The count with the third setup field false. For Epic-X a known subsystem device would give
    // 4.
    unsigned zones;
    RestoreCapability capability;
};

// Two columns must agree: entries with Exact capability have an empty tag, because their snapshot
// reads registers, and entries with Off have the tag bytes their snapshot consists of. A new
// controller added here is picked up by the shared tests below.
const Kind kKinds[] = {
    {"pny lovelace", make_pny_lovelace, 0x60, {0x60}, "pny", "PNY Lovelace", 3, RestoreCapability::Off},
    {"pny epic-x", make_pny_epic_x, 0x60, {0x5E}, "pny", "PNY ARGB Epic-X", 3, RestoreCapability::Off},
    {"pny turing-ada", make_pny_turing_ada, 0x49, {0x9E}, "pny", "PNY/Palit Turing-Ada", 1, RestoreCapability::Off},
    {"evga pascal", make_evga_pascal, 0x49, {}, "evga", "EVGA Pascal", 1, RestoreCapability::Exact},
    {"evga turing", make_evga_turing, 0x49, {}, "evga", "EVGA Turing", 1, RestoreCapability::Exact},
    {"evga ampere", make_evga_ampere, 0x2D, {0xE3}, "evga", "EVGA Ampere", 1, RestoreCapability::Off},
    {"evga gp102", make_evga_gp102, 0x4A, {0xE4}, "evga", "EVGA GP102", 1, RestoreCapability::Off},
    {"msi v1", make_msi_v1, 0x68, {}, "msi", "MSI-GPU (v1)", 1, RestoreCapability::Exact},
    {"msi v2", make_msi_v2, 0x68, {0x33, 0x00}, "msi", "MSI-ITE9 (v2)", 1, RestoreCapability::Off},
};

// Checks identity and, for kinds that only restore to off, that the snapshot is the bare tag and
// is produced without bus traffic.
TEST(PnyEvgaMsi, IdentityAndSnapshotsWithoutReadback) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SimBus bus;
        bus.attach(kind.address, reg_chip());
        auto k = kind.make({bus, kind.address, false, bus.pauser()});
        EXPECT_EQ(k->id(), kind.id);
        EXPECT_EQ(k->display_name(), kind.display);
        EXPECT_EQ(k->zones(), kind.zones);
        EXPECT_EQ(k->restore_capability(), kind.capability);
        // An empty tag marks a kind that reads its registers. Those snapshots depend on the chip
        // contents and are checked in their own tests.
        if (!kind.tag_only.empty()) {
            EXPECT_EQ(k->snapshot(), kind.tag_only);
            EXPECT_TRUE(bus.log().empty());
        }
    }
}

// Rejected calls must fail before the first transfer. An opening or leading write sent ahead of
// the validation would show up in the final log check.
TEST(PnyEvgaMsi, ForeignOrEmptySnapshotsAndWrongFormsWriteNothing) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SimBus bus;
        bus.attach(kind.address, reg_chip());
        auto k = kind.make({bus, kind.address, false, bus.pauser()});
        // The foreign snapshot has 25 bytes, longer than the 24 of the longest valid one. Length
        // therefore cannot be the reason for the refusal; only the tag 0x23, which belongs to none
        // of the kinds, can be.
        for (const Bytes& s : {Bytes{}, Bytes{0x23, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                              13,   14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}}) {
            auto r = k->restore(s);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "unsupported: restore called with a snapshot from a different controller");
        }
        // The effect carries a speed although "off" takes no parameters. The controller checks the
        // parameter form as well as the name and reports both.
        auto r = k->apply(effect("off", {}, 10));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "unsupported: effect \"off\" has unexpected validated parameter form speed");
        EXPECT_TRUE(bus.log().empty());
    }
}

// The second transfer is the one to fail, because set_color makes at least two on each kind. The
// first succeeds, which separates an operation that breaks off midway from one that cannot start.
TEST(PnyEvgaMsi, ATransferFailingMidwayEndsTheOperationWithItsError) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SimBus bus;
        bus.attach(kind.address, reg_chip());
        auto k = kind.make({bus, kind.address, false, bus.pauser()});
        bus.fail_at(2);
        auto r = k->set_color(kA);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
        EXPECT_TRUE(r.error().text().starts_with("I2C_RDWR ioctl failed: ")) << r.error().text();
        // Nothing after the failed transfer: for MSI v2 the pause after the
        // first write is the only other line.
        std::vector<std::string> writes;
        // Filters out the pause lines so that the same count holds for paced and unpaced
        // controllers.
        for (const auto& line : bus.log()) {
            if (line != "pause 20ms") writes.push_back(line);
        }
        // One successful write and the failed one. The check on the last raw line then shows that
        // no pause follows a failed write.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_TRUE(bus.log().back().ends_with("-> fail"));
    }
}

// The third transfer is a different step on each kind: a register read for Pascal, the third
// unlock write for Turing, and the second read after the leading write for MSI v1. In each case
// the snapshot must return the error and not a partly filled result.
TEST(PnyEvgaMsi, ExactSnapshotsFailWithTheReadError) {
    for (const Kind& kind : kKinds) {
        // The other kinds answer with a fixed tag and make no transfer, so there would be nothing
        // to fail.
        if (kind.capability != RestoreCapability::Exact) continue;
        SCOPED_TRACE(kind.name);
        SimBus bus;
        bus.attach(kind.address, reg_chip());
        auto k = kind.make({bus, kind.address, false, bus.pauser()});
        bus.fail_at(3);
        auto r = k->snapshot();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
        EXPECT_EQ(bus.log().size(), 3u);
    }
}

// Callers see the modes in this order, so the whole list is compared and not just its members.
TEST(PnyEvgaMsi, ModeListsInDocumentedOrder) {
    // No chip is attached, which shows that building a controller and listing its modes does not
    // need one. The ids are copied into strings because the controller is gone when the lambda
    // returns.
    auto ids = [](Factory make) {
        SimBus bus;
        auto k = make({bus, 0x10, false, bus.pauser()});
        std::vector<std::string> out;
        for (const RgbMode& m : k->modes()) out.emplace_back(m.id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(make_pny_lovelace), (V{"off", "static", "color-cycle", "breathing", "wave", "flashing"}));
    EXPECT_EQ(ids(make_pny_epic_x),
              (V{"off", "direct", "spectrum-cycle", "neon", "infinity", "streamer", "rainbow-wave"}));
    EXPECT_EQ(ids(make_pny_turing_ada), (V{"off", "static", "color-cycle", "strobe"}));
    EXPECT_EQ(ids(make_evga_pascal), (V{"off", "static", "rainbow", "breathing"}));
    EXPECT_EQ(ids(make_evga_turing), (V{"off", "static", "spectrum-cycle", "breathing", "flashing"}));
    EXPECT_EQ(ids(make_evga_ampere), (V{"off", "static", "breathing", "spectrum-cycle", "color-cycle", "rainbow-wave",
                                        "wave", "star", "color-stack"}));
    EXPECT_EQ(ids(make_evga_gp102), (V{"off", "direct"}));
    EXPECT_EQ(ids(make_msi_v1),
              (V{"off",       "static",     "rainbow", "raindrop",  "magic",    "patrolling",     "streaming",
                 "lightning", "wave",       "meteor",  "stack",     "rhythm",   "flowing",        "whirling",
                 "twisting",  "laminating", "fade-in", "breathing", "flashing", "double-flashing"}));
    EXPECT_EQ(ids(make_msi_v2),
              (V{"off", "static", "rainbow-wave", "magic", "color-cycle", "patrolling", "streaming", "lightning",
                 "wave", "meteor", "flowing", "whirling", "fade-in", "breathing", "flashing", "double-flashing"}));

    // Spot checks of the mode details, addressed by position in the lists above: index 12 is
    // "fade-in" and index 8 is "color-stack". Changing a list means changing these indexes.
    SimBus bus;
    auto v2 = make_msi_v2({bus, 0x68, false, bus.pauser()});
    // A reference into the controller's mode list, usable because v2 lives to the end of the test.
    const RgbMode& fade = v2->modes()[12];
    EXPECT_EQ(fade.name, "Fade In");
    EXPECT_EQ(fade.colors_max, 2);
    // Copied with auto, because the controller is a temporary that is destroyed at the end of this
    // statement.
    auto stack = make_evga_ampere({bus, 0x2D, false, bus.pauser()})->modes()[8];
    EXPECT_EQ(stack.name, "Color Stack");
    EXPECT_TRUE(stack.direction);
}

// --- identification through the probe -------------------------------------------

TEST(PnyEvgaMsi, EachKindIsIdentifiedByItsSimulator) {
    struct Case {
        ControllerKind kind;
        std::uint8_t address;
        // A factory and not a chip, so that a chip is made for its own case and state is not
        // shared between entries.
        std::function<std::shared_ptr<Chip>()> chip;
        const char* display;
        IdentifiedBy by;
        // The complete probe traffic. In each entry it is a single transfer, so identification
        // must not write or retry.
        std::vector<std::string> log;
    };
    const auto presence = IdentifiedBy::VendorPresence;
    // Several kinds expect the same traffic at the same address, for example both MSI versions
    // read 0x22 at 0x68. The reply does not tell them apart; the kind named by the candidate
    // decides which controller is built. Only the GP102 entry is identified by signature, from the
    // value it reads.
    const Case cases[] = {
        {ControllerKind::MsiGpu, 0x68, presence_chip, "MSI-GPU (v1)", presence, {reg_read(0x68, 0x22, 0)}},
        {ControllerKind::MsiGpuV2, 0x68, presence_chip, "MSI-ITE9 (v2)", presence, {reg_read(0x68, 0x22, 0)}},
        {ControllerKind::EvgaGpuV1, 0x49, presence_chip, "EVGA Pascal", presence, {reg_read(0x49, 0x00, 0)}},
        {ControllerKind::EvgaGpuV2, 0x49, presence_chip, "EVGA Turing", presence, {reg_read(0x49, 0x00, 0)}},
        {ControllerKind::EvgaGpuV3,
         0x2D,
         [] {
             // The handshake asks for six bytes, and the simulator supplies six distinct ones that
             // appear unchanged in the expected log line.
             return handshake_chip({1, 2, 3, 4, 5, 6});
         },
         "EVGA Ampere",
         presence,
         {"wr 2D [B1] #6 -> [01 02 03 04 05 06]"}},
        {ControllerKind::EvgaGp102,
         0x49,
         [] { return gp102_chip(0x1F); },
         "EVGA GP102",
         IdentifiedBy::Signature,
         {reg_read(0x49, 0x04, 0x1F)}},
        {ControllerKind::PnyGpu, 0x49, presence_chip, "PNY/Palit Turing-Ada", presence, {reg_read(0x49, 0x00, 0)}},
        {ControllerKind::PnyLovelace, 0x60, presence_chip, "PNY Lovelace", presence, {reg_read(0x60, 0x00, 0)}},
        {ControllerKind::PnyArgbEpicX, 0x60, presence_chip, "PNY ARGB Epic-X", presence, {reg_read(0x60, 0x00, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        SimBus bus;
        bus.attach(c.address, c.chip());
        // The leading true is expected to come back as validated and the match kind as match, so
        // the probe must carry both from the candidate into its result.
        const RgbCandidate cand{true, MatchKind::VendorCatalog, c.kind, c.address};
        auto found = probe_controller(bus, true, std::span(&cand, 1), bus.pauser());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->controller->display_name(), c.display);
        EXPECT_EQ(found->identified_by, c.by);
        EXPECT_EQ(found->match, MatchKind::VendorCatalog);
        EXPECT_TRUE(found->validated);
        EXPECT_EQ(bus.log(), c.log);
    }
}

// Probing must hand over the caller's settings: the known-device flag decides the channel count of
// Epic-X, and the pauser is needed for the pacing of MSI v2.
TEST(PnyEvgaMsi, ProbedEpicXAndMsiV2KeepTheirSetup) {
    SimBus bus;
    bus.attach(0x60, presence_chip());
    bus.attach(0x68, presence_chip());
    const RgbCandidate epic{false, MatchKind::ExactBoard, ControllerKind::PnyArgbEpicX, 0x60};
    // The same candidate and chip give 4 zones or 3, depending only on the second argument. The
    // temporary result lives until the end of the statement, long enough for the call to zones().
    EXPECT_EQ(probe_controller(bus, true, std::span(&epic, 1), bus.pauser())->controller->zones(), 4u);
    EXPECT_EQ(probe_controller(bus, false, std::span(&epic, 1), bus.pauser())->controller->zones(), 3u);

    const RgbCandidate msi{false, MatchKind::VendorCatalog, ControllerKind::MsiGpuV2, 0x68};
    auto found = probe_controller(bus, false, std::span(&msi, 1), bus.pauser());
    ASSERT_TRUE(found);
    // Discards the identification read so that the log below holds only the effect.
    bus.take_log();
    ASSERT_TRUE(found->controller->apply(effect("off")));
    // The pause lines are the actual check: they appear only if the pauser given to the probe
    // reached the controller.
    EXPECT_EQ(bus.log(), paced(reg_writes(0x68, {{0x2E, 0x00}, {0x22, 0x01}})));
}

// Covers the two ways to be rejected: a chip that answers with an ID that is not accepted, here
// 0x90 where 0x91 and 0x1F are accepted in the tests above, and addresses with no chip attached.
TEST(PnyEvgaMsi, Gp102WithAnotherIdAndAbsentChipsAreRejected) {
    SimBus bus;
    bus.attach(0x49, gp102_chip(0x90));
    const RgbCandidate cands[] = {
        {false, MatchKind::ExactBoard, ControllerKind::EvgaGp102, 0x49},
        {false, MatchKind::ExactBoard, ControllerKind::MsiGpu, 0x68},
        {false, MatchKind::ExactBoard, ControllerKind::EvgaGpuV3, 0x2D},
    };
    // The probe moves on after each rejected candidate and reports nothing found only at the end.
    // The log shows one attempt per candidate, in list order.
    EXPECT_FALSE(probe_controller(bus, false, cands, bus.pauser()));
    EXPECT_EQ(bus.log(),
              (std::vector<std::string>{reg_read(0x49, 0x04, 0x90), "wr 68 [22] #1 -> nack", "wr 2D [B1] #6 -> nack"}));
}

}  // namespace
}  // namespace corvane::rgb
