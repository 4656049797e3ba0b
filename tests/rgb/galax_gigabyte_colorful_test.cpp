// Galax, Gigabyte Fusion and Colorful controllers: every operation and effect
// branch against logs written from the chips' documented byte sequences.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/i2c_sim/sim.h"
#include "fixtures/i2c_sim/vendor_chips.h"
#include "rgb/controllers/factories.h"
#include "rgb/golden_log.h"
#include "rgb/probe.h"

namespace corvane::rgb {
namespace {

using namespace test::i2c_sim;
using namespace golden;

// Checks the Galax, Gigabyte Fusion and Colorful controllers through tables of operations and the
// exact bus lines they should produce. Helpers build the expected lines for each protocol, and
// expect_golden runs a controller made by the given factory against a chip from one of two makers:
// a register chip for Galax, a scripted one for the packet protocols. Later tests run the shared
// rules over all six kinds: identity, refused snapshots and forms, failed transfers and mode
// order. The last group goes through probe_controller and checks the handshakes, both accepted and
// refused.
std::shared_ptr<Chip> reg_chip() { return presence_chip(); }
std::shared_ptr<Chip> packet_chip() { return std::make_shared<ScriptedChip>(); }

// --- Galax v1 -------------------------------------------------------------------

TEST(GalaxV1, EveryOperationAndEffectWritesTheDocumentedRegisters) {
    const std::uint8_t a = 0x23;
    // The colour registers 0x02 to 0x04 are written before the two mode registers 0x05 and 0x06,
    // and the order counts because the logs are compared line by line.
    auto colour_mode = [a](RgbColor c, int m5, int m6) {
        return reg_writes(a, {{0x02, c.r}, {0x03, c.g}, {0x04, c.b}, {0x05, m5}, {0x06, m6}});
    };
    // Breathing is given two colours and uses the first. Rainbow and cycle-breathing write the two
    // mode registers and leave the colour registers alone. A restore needs the tag and five
    // values; the sixth value in the longer row is ignored.
    expect_golden(make_galax_v1, a, reg_chip,
                  {
                      {"set_color", set(kA), colour_mode(kA, 0x00, 0x01)},
                      {"off", off(), colour_mode(kBlack, 0x00, 0x01)},
                      {"static", fx(effect("static", {kB})), colour_mode(kB, 0x00, 0x01)},
                      {"static without colours is black", fx(effect("static")), colour_mode(kBlack, 0x00, 0x01)},
                      {"breathing", fx(effect("breathing", {kC, kA})), colour_mode(kC, 0x04, 0x00)},
                      {"rainbow", fx(effect("rainbow")), reg_writes(a, {{0x05, 0x84}, {0x06, 0x02}})},
                      {"cycle-breathing", fx(effect("cycle-breathing")), reg_writes(a, {{0x05, 0x84}, {0x06, 0x40}})},
                      {"restore writes back", restore({0x23, 1, 2, 3, 4, 5, 6}),
                       reg_writes(a, {{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x06, 5}})},
                      // Four bytes cannot hold the state: the LEDs go dark instead.
                      {"short restore switches off", restore({0x23, 1, 2, 3, 4}), colour_mode(kBlack, 0x00, 0x01)},
                  });
}

TEST(GalaxV1, SnapshotReadsFiveRegistersAndRestoresThemExactly) {
    SimBus bus;
    auto chip = galax_chip(0x30);
    // Stands for a chip showing the rainbow effect (0x84, 0x02), a state that set_color replaces
    // with 0x00 and 0x01, so the restore has mode registers to bring back as well as colours.
    const std::uint8_t before[] = {0x10, 0x20, 0x30, 0x84, 0x02};
    for (int i = 0; i < 5; ++i) chip->regs[0x02 + i] = before[i];
    bus.attach(0x23, chip);
    auto k = make_galax_v1({bus, 0x23, false, bus.pauser()});

    auto snap = k->snapshot();
    ASSERT_TRUE(snap);
    // The snapshot is the tag 0x23 followed by the registers 0x02 to 0x06 in address order, which
    // is the layout that restore writes back.
    EXPECT_EQ(*snap, bytes_of({0x23, 0x10, 0x20, 0x30, 0x84, 0x02}));
    EXPECT_EQ(bus.take_log(), (std::vector<std::string>{reg_read(0x23, 0x02, 0x10), reg_read(0x23, 0x03, 0x20),
                                                        reg_read(0x23, 0x04, 0x30), reg_read(0x23, 0x05, 0x84),
                                                        reg_read(0x23, 0x06, 0x02)}));
    ASSERT_TRUE(k->set_color({0xCC, 0xCC, 0xCC}));
    ASSERT_TRUE(k->restore(*snap));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(chip->regs[0x02 + i], before[i]) << i;
}

// --- Galax v2 -------------------------------------------------------------------

TEST(GalaxV2, EveryOperationAndEffectWritesTheDocumentedRegisters) {
    const std::uint8_t a = 0x51;
    // Shared by the rows that set a colour. Rainbow, external-sync and the off effect do not use
    // it, because they leave the colour registers unchanged.
    auto rgb = [a](RgbColor c) { return reg_writes(a, {{0x02, c.r}, {0x03, c.g}, {0x04, c.b}}); };
    // A plain colour writes 0x27, 0x30 and 0x2D in that order with the fixed value 0x64, whereas
    // an effect writes its speed twice, to 0x21 and 0x22, then brightness, then 0x27 and 0x30.
    // Turning the LEDs off writes black, but the effect named off changes the mode to 0x19 without
    // touching the colour. Restore needs eight values after the tag; a ninth is ignored, and with
    // seven the LEDs go dark.
    expect_golden(
        make_galax_v2, a, reg_chip,
        {
            {"set_color", set(kA), lines({rgb(kA), reg_writes(a, {{0x27, 0x00}, {0x30, 0x01}, {0x2D, 0x64}})})},
            {"off", off(), lines({rgb(kBlack), reg_writes(a, {{0x27, 0x00}, {0x30, 0x01}, {0x2D, 0x64}})})},
            {"off effect", fx(effect("off")), reg_writes(a, {{0x27, 0x00}, {0x30, 0x19}})},
            // round(9*50/100) = 5 (4.5 rounds up); 1 + round(2*100/100) = 3.
            {"static", fx(effect("static", {kB}, 50, 100)),
             lines({rgb(kB), reg_writes(a, {{0x21, 5}, {0x22, 5}, {0x2D, 3}, {0x27, 0x00}, {0x30, 0x01}})})},
            {"breathing", fx(effect("breathing", {kC}, 0, 0)),
             lines({rgb(kC), reg_writes(a, {{0x21, 0}, {0x22, 0}, {0x2D, 1}, {0x27, 0x00}, {0x30, 0x02}})})},
            {"rainbow", fx(effect("rainbow", {}, 100, 50)),
             reg_writes(a, {{0x21, 9}, {0x22, 9}, {0x2D, 2}, {0x27, 0x00}, {0x30, 0x16}})},
            {"external-sync", fx(effect("external-sync")), reg_writes(a, {{0x27, 0x01}, {0x30, 0x01}})},
            {"restore writes back", restore({0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
             reg_writes(a, {{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x21, 4}, {0x22, 5}, {0x27, 6}, {0x2D, 7}, {0x30, 8}})},
            {"short restore switches off", restore({0x51, 1, 2, 3, 4, 5, 6, 7}),
             lines({rgb(kBlack), reg_writes(a, {{0x27, 0x00}, {0x30, 0x01}, {0x2D, 0x64}})})},
        });
}

TEST(GalaxV2, SpeedAndBrightnessScalesRoundHalvesUp) {
    struct Case {
        std::uint8_t speed, brightness, speed_byte, brightness_byte;
    };
    // The pairs sit on both sides of the rounding steps. Speed 5 gives 9 * 5 / 100 = 0.45, so 0,
    // and speed 6 gives 0.54, so 1. Brightness 24 gives 1 + round(0.48) = 1, and 25 gives 1 +
    // round(0.5) = 2. Brightness 75 already reaches the top value 3.
    for (const Case c : {Case{5, 24, 0, 1}, Case{6, 25, 1, 2}, Case{50, 75, 5, 3}, Case{100, 100, 9, 3}}) {
        SCOPED_TRACE(testing::Message() << int(c.speed) << "/" << int(c.brightness));
        SimBus bus;
        auto chip = galax_chip(0x80);
        bus.attach(0x51, chip);
        auto k = make_galax_v2({bus, 0x51, false, bus.pauser()});
        ASSERT_TRUE(k->apply(effect("static", {kA}, c.speed, c.brightness)));
        EXPECT_EQ(chip->regs[0x21], c.speed_byte);
        EXPECT_EQ(chip->regs[0x22], c.speed_byte);
        EXPECT_EQ(chip->regs[0x2D], c.brightness_byte);
    }
}

TEST(GalaxV2, SnapshotReadsEightRegistersAndRestoresThemExactly) {
    SimBus bus;
    auto chip = galax_chip(0x80);
    // The same order is used for the reads, for the bytes of the snapshot and for the writes of a
    // restore, so the three must change together.
    const std::uint8_t regs[] = {0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};
    for (int i = 0; i < 8; ++i) chip->regs[regs[i]] = static_cast<std::uint8_t>(0xA1 + i);
    bus.attach(0x51, chip);
    auto k = make_galax_v2({bus, 0x51, false, bus.pauser()});

    auto snap = k->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, bytes_of({0x51, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
    std::vector<std::string> reads;
    for (int i = 0; i < 8; ++i) reads.push_back(reg_read(0x51, regs[i], static_cast<std::uint8_t>(0xA1 + i)));
    EXPECT_EQ(bus.take_log(), reads);

    // Rainbow rewrites the speed, brightness and mode registers but not the colours; the
    // comparison still covers all eight registers.
    ASSERT_TRUE(k->apply(effect("rainbow", {}, 10, 10)));
    ASSERT_TRUE(k->restore(*snap));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(chip->regs[regs[i]], 0xA1 + i) << int(regs[i]);
}

// --- Fusion v1 ------------------------------------------------------------------

// Every byte of a Fusion v1 command is its own one-byte write.
std::vector<std::string> one_byte_writes(std::uint8_t a, std::initializer_list<int> bytes) {
    std::vector<std::string> out;
    for (int b : bytes) out.push_back(packet(a, {b}));
    return out;
}

TEST(FusionV1, EveryOperationAndEffectSendsTheDocumentedBytes) {
    const std::uint8_t a = 0x48;
    // A colour goes out as 0x40 and three components, the mode as 0x88, mode, speed and
    // brightness. The cycling effects send the second group alone. Speed is scaled to 0 to 9 and
    // brightness to 0 to 99, so speed 90 gives round(8.1) = 8 and brightness 20 gives round(19.8)
    // = 20, or 0x14. A static colour has no speed and sends 0x05. No state can be read back, so
    // restore sends black.
    expect_golden(
        make_fusion_v1, a, packet_chip,
        {
            {"set_color", set(kA), one_byte_writes(a, {0x40, 0x11, 0x22, 0x33, 0x88, 0x01, 0x05, 0x63})},
            {"off", off(), one_byte_writes(a, {0x40, 0, 0, 0, 0x88, 0x01, 0x05, 0x63})},
            {"static", fx(effect("static", {kB}, std::nullopt, 100)),
             one_byte_writes(a, {0x40, 0x44, 0x55, 0x66, 0x88, 0x01, 0x05, 0x63})},
            // round(9*50/100) = 5, round(99*50/100) = 50.
            {"breathing", fx(effect("breathing", {kA}, 50, 50)),
             one_byte_writes(a, {0x40, 0x11, 0x22, 0x33, 0x88, 0x02, 0x05, 0x32})},
            {"flashing", fx(effect("flashing", {kC}, 100, 0)),
             one_byte_writes(a, {0x40, 0x77, 0x88, 0x99, 0x88, 0x04, 0x09, 0x00})},
            {"double-flashing", fx(effect("double-flashing", {kA}, 0, 1)),
             one_byte_writes(a, {0x40, 0x11, 0x22, 0x33, 0x88, 0x08, 0x00, 0x01})},
            {"color-cycle", fx(effect("color-cycle", {}, 10, 100)), one_byte_writes(a, {0x88, 0x10, 0x01, 0x63})},
            {"spectrum-cycle", fx(effect("spectrum-cycle", {}, 90, 20)), one_byte_writes(a, {0x88, 0x11, 0x08, 0x14})},
            {"restore is off", restore({0x71}), one_byte_writes(a, {0x40, 0, 0, 0, 0x88, 0x01, 0x05, 0x63})},
        });
}

// --- Fusion 2 -------------------------------------------------------------------

std::vector<std::string> fusion2_single(std::uint8_t a, int mode, int speed, int bright, int count, RgbColor c) {
    std::vector<std::string> out;
    for (int z = 1; z <= 5; ++z) {
        out.push_back(packet(a, {0x88, mode, speed, bright, count, z, 0x00, 0x00}));
        // Zones 1 and 2 receive the same packet, with the colour given twice.
        if (z <= 2) out.push_back(packet(a, {0xB0, mode, c.r, c.g, c.b, c.r, c.g, c.b}));
        // Zone 3 has its own command byte and carries the colour once, padded with zeros.
        if (z == 3) out.push_back(packet(a, {0xB1, mode, c.r, c.g, c.b, 0, 0, 0}));
        // Zones 4 and 5 share a command, so the zone number has to be in the packet, after the
        // colour.
        if (z >= 4) out.push_back(packet(a, {0x40, c.r, c.g, c.b, z, 0, 0, 0}));
    }
    return out;
}

// Zone z's four packets carry colour pairs (0,1), (2,3), (4,5), (6,7).
std::vector<std::string> fusion2_multi(std::uint8_t a, int mode, int speed, int bright, int count,
                                       const std::array<RgbColor, 8>& c) {
    std::vector<std::string> out;
    for (int z = 1; z <= 5; ++z) {
        out.push_back(packet(a, {0x88, mode, speed, bright, count, z, 0x00, 0x00}));
        for (int j = 0; j < 4; ++j) {
            const RgbColor x = c[2 * j], y = c[2 * j + 1];
            // The command byte counts on through zones and pairs: 0xB0 for the first pair of zone
            // 1, 0xB4 for the first of zone 2, and 0xB0 + 16 + 3 = 0xC3 for the last of zone 5.
            // With the headers that makes 25 packets.
            out.push_back(packet(a, {0xB0 + 4 * (z - 1) + j, mode, x.r, x.g, x.b, y.r, y.g, y.b}));
        }
    }
    return out;
}

TEST(Fusion2, EveryOperationAndEffectSendsTheDocumentedPackets) {
    const std::uint8_t a = 0x63;
    // The colour cycle takes no colour from the caller, so its five headers are sent without any
    // colour packet.
    std::vector<std::string> headers_only;
    for (int z = 1; z <= 5; ++z) headers_only.push_back(packet(a, {0x88, 0x03, 0x02, 0x32, 0x00, z, 0x00, 0x00}));
    // Speed is scaled to 0 to 5 with halves rounded up: 9 gives 0.45, so 0; 10 gives 0.5, so 1; 70
    // gives 3.5, so 4. A static effect without speed sends 3, while set_color sends 2. In the
    // effects with several colours the count byte holds the number supplied, and the last colour
    // fills the rest of the eight slots. Bytes after the tag 0x72 have no effect on restore.
    expect_golden(
        make_fusion2, a, packet_chip,
        {
            {"set_color", set(kA), fusion2_single(a, 0x01, 0x02, 0x63, 0, kA)},
            {"off", off(), fusion2_single(a, 0x01, 0x02, 0x63, 0, kBlack)},
            {"static", fx(effect("static", {kB}, std::nullopt, 100)), fusion2_single(a, 0x01, 3, 0x63, 0, kB)},
            {"breathing", fx(effect("breathing", {kC}, 100, 0)), fusion2_single(a, 0x02, 5, 0, 0, kC)},
            {"flashing", fx(effect("flashing", {kA}, 50, 50)), fusion2_single(a, 0x04, 3, 0x32, 0, kA)},
            {"double-flashing", fx(effect("double-flashing", {kA}, 9, 1)), fusion2_single(a, 0x08, 0, 1, 0, kA)},
            {"gradient", fx(effect("gradient", {kB}, 10, 100)), fusion2_single(a, 0x05, 1, 0x63, 8, kB)},
            {"wave", fx(effect("wave", {kC}, 70, 100)), fusion2_single(a, 0x07, 4, 0x63, 0, kC)},
            // round(5*40/100) = 2, round(99*50/100) = 50.
            {"color-cycle", fx(effect("color-cycle", {}, 40, 50)), headers_only},
            {"tricolor", fx(effect("tricolor", {kA, kB, kC}, 100, 100)),
             fusion2_multi(a, 0x0B, 5, 0x63, 3, {kA, kB, kC, kC, kC, kC, kC, kC})},
            {"color-shift with two colours", fx(effect("color-shift", {kA, kB}, 0, 100)),
             fusion2_multi(a, 0x06, 0, 0x63, 2, {kA, kB, kB, kB, kB, kB, kB, kB})},
            {"restore is off", restore({0x72, 9, 9}), fusion2_single(a, 0x01, 0x02, 0x63, 0, kBlack)},
        });
}

// --- Fusion 2 Blackwell ---------------------------------------------------------

std::vector<std::string> blackwell(std::uint8_t a, int command, int mode, int speed, int bright, RgbColor c) {
    std::vector<std::string> out;
    for (int z = 0; z < 6; ++z) {
        // The packet always has its full 64 bytes; the ones not set below stay zero, including
        // p[8] between the colour and the zone.
        Bytes p(64, 0);
        p[0] = static_cast<std::uint8_t>(command);
        p[1] = 0x01;
        p[2] = static_cast<std::uint8_t>(mode);
        p[3] = static_cast<std::uint8_t>(speed);
        p[4] = static_cast<std::uint8_t>(bright);
        p[5] = c.r;
        p[6] = c.g;
        p[7] = c.b;
        // Zones are numbered from 0 here, unlike the 1 to 5 of the Fusion 2 packets, and nothing
        // else differs between the six packets.
        p[9] = static_cast<std::uint8_t>(z);
        out.push_back(packet(a, p));
    }
    return out;
}

TEST(Fusion2Blackwell, EveryOperationAndEffectSendsSixZonePackets) {
    const std::uint8_t a = 0x75;
    // Direct colours use command 0x16 and effects 0x12. Speed is scaled to 1 to 6 and brightness
    // to 1 to 10, so a 0 from the caller is sent as 1. When the effect has no speed the byte is 4,
    // but set_color and off send 3. The off effect and the colour cycle send black because they
    // take no colour.
    expect_golden(
        make_fusion2_blackwell, a, packet_chip,
        {
            {"set_color", set(kA), blackwell(a, 0x16, 0x00, 3, 10, kA)},
            {"off", off(), blackwell(a, 0x16, 0x00, 3, 10, kBlack)},
            // 1 + round(9*50/100) = 6 (4.5 rounds up); no speed writes 4.
            {"direct", fx(effect("direct", {kB}, std::nullopt, 50)), blackwell(a, 0x16, 0x00, 4, 6, kB)},
            {"off effect", fx(effect("off")), blackwell(a, 0x12, 0x00, 4, 10, kBlack)},
            {"static at full brightness", fx(effect("static", {kC}, std::nullopt, 100)),
             blackwell(a, 0x12, 0x01, 4, 10, kC)},
            // 1 + round(5*50/100) = 4 (2.5 rounds up).
            {"breathing", fx(effect("breathing", {kA}, 50, 0)), blackwell(a, 0x12, 0x02, 4, 1, kA)},
            {"flashing", fx(effect("flashing", {kA}, 100, 100)), blackwell(a, 0x12, 0x03, 6, 10, kA)},
            {"double-flashing", fx(effect("double-flashing", {kB}, 0, 0)), blackwell(a, 0x12, 0x04, 1, 1, kB)},
            {"color-cycle is black", fx(effect("color-cycle", {}, 100, 100)), blackwell(a, 0x12, 0x05, 6, 10, kBlack)},
            {"restore is off", restore({0x75}), blackwell(a, 0x16, 0x00, 3, 10, kBlack)},
        });
}

// --- Colorful -------------------------------------------------------------------

TEST(Colorful, PacketsCarryTheColourAndTheirSixteenBitSum) {
    const std::uint8_t a = 0x61;
    // The last two bytes are the sum of the nine before them, low byte first. The fixed part AA EF
    // 12 03 01 FF adds up to 0x2AE, which is the sum for black. The colour 11 22 33 adds 0x66 and
    // gives 0x314, sent as 14 03.
    expect_golden(
        make_colorful, a, packet_chip,
        {
            {"set_color", set(kA), {packet(a, {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0x11, 0x22, 0x33, 0x14, 0x03})}},
            {"off", off(), {packet(a, {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0x00, 0x00, 0x00, 0xAE, 0x02})}},
            // 0x2AE + 3 * 0xFF = 0x5AB.
            {"direct",
             fx(effect("direct", {{0xFF, 0xFF, 0xFF}})),
             {packet(a, {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0x05})}},
            {"restore is off",
             restore({0x61}),
             {packet(a, {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0x00, 0x00, 0x00, 0xAE, 0x02})}},
        });
}

// --- shared rules ---------------------------------------------------------------

struct Kind {
    const char* name;
    Factory make;
    std::uint8_t address;
    // The first byte of this controller's snapshots, by which restore recognises its own. It need
    // not equal the address: Fusion v1 has tag 0x71 at address 0x48.
    std::uint8_t tag;
    const char* id;
    const char* display;
    unsigned zones;
    // Exact means that the registers are read and written back; Off means that nothing can be read
    // and restore turns the LEDs dark.
    RestoreCapability capability;
};

// The shared tests loop over this table, so a kind added here is put through all of them.
const Kind kKinds[] = {
    {"galax v1", make_galax_v1, 0x23, 0x23, "galax", "Galax/KFA2 v1", 1, RestoreCapability::Exact},
    {"galax v2", make_galax_v2, 0x51, 0x51, "galax", "Galax/KFA2 v2", 1, RestoreCapability::Exact},
    {"fusion v1", make_fusion_v1, 0x48, 0x71, "gigabyte-fusion", "Gigabyte Fusion v1", 1, RestoreCapability::Off},
    {"fusion 2", make_fusion2, 0x63, 0x72, "gigabyte-fusion", "Gigabyte Fusion 2", 5, RestoreCapability::Off},
    {"fusion 2 blackwell", make_fusion2_blackwell, 0x75, 0x75, "gigabyte-fusion", "Gigabyte Fusion 2 Blackwell", 6,
     RestoreCapability::Off},
    {"colorful", make_colorful, 0x61, 0x61, "colorful", "Colorful iGame", 1, RestoreCapability::Off},
};

TEST(GalaxGigabyteColorful, IdentityAndSnapshotsWithoutReadback) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SimBus bus;
        bus.attach(kind.address, reg_chip());
        auto k = kind.make({bus, kind.address, false, bus.pauser()});
        EXPECT_EQ(k->id(), kind.id);
        EXPECT_EQ(k->display_name(), kind.display);
        EXPECT_EQ(k->zones(), kind.zones);
        EXPECT_EQ(k->restore_capability(), kind.capability);
        if (kind.capability == RestoreCapability::Off) {
            // A chip that cannot be read is not touched for its snapshot.
            EXPECT_EQ(k->snapshot(), Bytes{kind.tag});
            EXPECT_TRUE(bus.log().empty());
        }
    }
}

TEST(GalaxGigabyteColorful, ForeignOrEmptySnapshotsAndWrongFormsWriteNothing) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SimBus bus;
        bus.attach(kind.address, reg_chip());
        auto k = kind.make({bus, kind.address, false, bus.pauser()});
        // Apart from the empty one, the foreign snapshot has ten bytes, more than the nine that
        // Galax v2 needs, so its tag and not its length must be the reason for the refusal.
        for (const Bytes& s : {Bytes{}, Bytes{0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
            auto r = k->restore(s);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "unsupported: restore called with a snapshot from a different controller");
        }
        // The first mode with the wrong form, and an effect no mode lists.
        const RgbMode& first = k->modes().front();
        // Turns the mode's speed rule round: speed is left out where the mode requires it and
        // given where the mode has none. The form is therefore wrong for whichever mode comes
        // first.
        auto wrong = effect(std::string(first.id), {kA}, first.speed ? std::nullopt : std::optional<std::uint8_t>(5));
        auto r = k->apply(wrong);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RgbError::Kind::Unsupported);
        auto unknown = k->apply(effect("sparkle"));
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().display(),
                  "unsupported: effect \"sparkle\" has unexpected validated parameter form none");
        // Checked once at the end, so it covers both refused restores and both refused effects:
        // the refusal must come before the first transfer.
        EXPECT_TRUE(bus.log().empty());
    }
}

TEST(GalaxGigabyteColorful, ATransferFailingMidwayEndsTheOperationWithItsError) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SimBus bus;
        bus.attach(kind.address, reg_chip());
        auto k = kind.make({bus, kind.address, false, bus.pauser()});
        // Colorful sends its colour in one packet; the others need several.
        const std::size_t n = kind.tag == 0x61 ? 1 : 2;
        // Error 6 replaces the bus's default failure, so the text checked below shows that the
        // number from the transfer reaches the caller.
        bus.fail_at(n, 6 /* ENXIO */);
        auto r = k->set_color(kA);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "i2c error: I2C_RDWR ioctl failed: No such device or address (os error 6)");
        // The failed transfer is the last one logged, so no retry and no later packet followed it.
        ASSERT_EQ(bus.log().size(), n);
        EXPECT_TRUE(bus.log().back().ends_with("-> fail"));
    }
}

TEST(GalaxGigabyteColorful, ModeListsInDocumentedOrder) {
    auto ids = [](Factory make) {
        // No chip is attached to this bus; the mode list has to come from the controller without
        // any answer from a device.
        SimBus bus;
        auto k = make({bus, 0x10, false, bus.pauser()});
        // Copies the names into strings of their own, because the controller they come from is
        // destroyed when the lambda returns.
        std::vector<std::string> out;
        for (const RgbMode& m : k->modes()) out.emplace_back(m.id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(make_galax_v1), (V{"static", "breathing", "rainbow", "cycle-breathing"}));
    EXPECT_EQ(ids(make_galax_v2), (V{"off", "static", "breathing", "rainbow", "external-sync"}));
    EXPECT_EQ(ids(make_fusion_v1),
              (V{"static", "breathing", "flashing", "double-flashing", "color-cycle", "spectrum-cycle"}));
    EXPECT_EQ(ids(make_fusion2), (V{"static", "breathing", "color-cycle", "flashing", "double-flashing", "gradient",
                                    "wave", "color-shift", "tricolor"}));
    EXPECT_EQ(ids(make_fusion2_blackwell),
              (V{"off", "direct", "static", "breathing", "flashing", "double-flashing", "color-cycle"}));
    EXPECT_EQ(ids(make_colorful), (V{"direct"}));

    SimBus bus;
    auto f2 = make_fusion2({bus, 0x63, false, bus.pauser()});
    // Index 7 is color-shift in the Fusion 2 list above, so a change to that order must be
    // followed here.
    const RgbMode& shift = f2->modes()[7];
    EXPECT_EQ(shift.name, "Color Shift");
    EXPECT_EQ(shift.colors_min, 2);
    // Eight is also the number of colour slots that the packets of a zone hold, in four pairs.
    EXPECT_EQ(shift.colors_max, 8);
    EXPECT_TRUE(shift.speed && shift.brightness && !shift.direction);
}

// --- identification through the probe -------------------------------------------

TEST(GalaxGigabyteColorful, EachKindIsIdentifiedByItsSimulator) {
    struct Case {
        const char* name;
        ControllerKind kind;
        std::uint8_t address;
        // A function rather than a chip, so that a new chip is created when the row runs.
        std::function<std::shared_ptr<Chip>()> chip;
        const char* display;
    };
    // Galax v1 is accepted with either of two ids, 0x30 and 0x27. Some answers carry extra values
    // on purpose: Fusion 2 is recognised with 01 02 03 after its AB, and Blackwell with 09 after
    // its three 01 bytes.
    const Case cases[] = {
        {"galax v1 0x30", ControllerKind::GalaxV1, 0x23, [] { return galax_chip(0x30); }, "Galax/KFA2 v1"},
        {"galax v1 0x27", ControllerKind::GalaxV1, 0x23, [] { return galax_chip(0x27); }, "Galax/KFA2 v1"},
        {"galax v2", ControllerKind::GalaxV2, 0x51, [] { return galax_chip(0x80); }, "Galax/KFA2 v2"},
        {"fusion v1", ControllerKind::GigabyteFusionGpu, 0x47, [] { return fusion_v1_chip(0x14); },
         "Gigabyte Fusion v1"},
        {"fusion 2", ControllerKind::GigabyteFusion2Gpu, 0x63,
         [] {
             return handshake_chip({0xAB, 0x01, 0x02, 0x03});
         },
         "Gigabyte Fusion 2"},
        {"fusion 2 blackwell", ControllerKind::GigabyteFusion2Blackwell, 0x75,
         [] {
             return handshake_chip({0x01, 0x01, 0x01, 0x09});
         },
         "Gigabyte Fusion 2 Blackwell"},
        {"colorful", ControllerKind::Colorful, 0x61,
         [] {
             return handshake_chip({0xAA, 0xEF, 0x81, 0x00});
         },
         "Colorful iGame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimBus bus;
        bus.attach(c.address, c.chip());
        const RgbCandidate cand{false, MatchKind::ExactBoard, c.kind, c.address};
        auto found = probe_controller(bus, false, std::span(&cand, 1), bus.pauser());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->controller->display_name(), c.display);
        EXPECT_EQ(found->identified_by, IdentifiedBy::Signature);
        EXPECT_EQ(found->match, MatchKind::ExactBoard);
    }
}

TEST(GalaxGigabyteColorful, IdentificationSendsOnlyItsHandshakeAndRejectsWrongAnswers) {
    struct Case {
        const char* name;
        ControllerKind kind;
        std::uint8_t address;
        std::function<std::shared_ptr<Chip>()> chip;
        std::vector<std::string> log;
    };
    // The Blackwell request is a full 64-byte packet in which the first two bytes are set and the
    // rest are zero.
    Bytes bw(64, 0);
    bw[0] = 0x10;
    bw[1] = 0x01;
    // Each answer is close to a valid one, so a looser comparison would accept it: version 0x13
    // where 0x14 passes, or AA EF 80 where 81 is needed. Galax v2 is also offered 0x30, an id that
    // v1 accepts. The Colorful request ends with its own sum, low byte first: AA + EF + 81 + 02 =
    // 0x21C, sent as 1C 02.
    const Case cases[] = {
        {"galax v1 with another id",
         ControllerKind::GalaxV1,
         0x23,
         [] { return galax_chip(0x31); },
         {reg_read(0x23, 0x00, 0x31)}},
        {"galax v2 with another id",
         ControllerKind::GalaxV2,
         0x51,
         [] { return galax_chip(0x30); },
         {reg_read(0x51, 0x00, 0x30)}},
        {"fusion v1 with an unknown version", ControllerKind::GigabyteFusionGpu, 0x47,
         [] { return fusion_v1_chip(0x13); },
         lines({one_byte_writes(0x47, {0xAB, 0x00, 0x00, 0x00}), {"r 47 #1 -> [AB]", "r 47 #1 -> [13]"}})},
        {"fusion 2 answering another byte",
         ControllerKind::GigabyteFusion2Gpu,
         0x63,
         [] {
             return handshake_chip({0xAA, 0, 0, 0});
         },
         {packet(0x63, {0xAB, 0, 0, 0, 0, 0, 0, 0}), "r 63 #4 -> [AA 00 00 00]"}},
        {"fusion 2 blackwell short of the third 01",
         ControllerKind::GigabyteFusion2Blackwell,
         0x75,
         [] {
             return handshake_chip({0x01, 0x01, 0x00, 0x00});
         },
         {packet(0x75, bw), "r 75 #4 -> [01 01 00 00]"}},
        {"colorful answering AA EF 80",
         ControllerKind::Colorful,
         0x61,
         [] {
             return handshake_chip({0xAA, 0xEF, 0x80, 0x00});
         },
         {packet(0x61, {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02}), "r 61 #4 -> [AA EF 80 00]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimBus bus;
        bus.attach(c.address, c.chip());
        const RgbCandidate cand{false, MatchKind::ExactBoard, c.kind, c.address};
        EXPECT_FALSE(probe_controller(bus, false, std::span(&cand, 1), bus.pauser()));
        // Comparing the whole log shows that after a wrong answer the probe sends nothing further
        // to the device.
        EXPECT_EQ(bus.log(), c.log);
    }
}

TEST(GalaxGigabyteColorful, FusionV1AtAddress0x48NeedsOnlyTheHandshakeWrites) {
    SimBus bus;
    bus.attach(0x48, std::make_shared<ScriptedChip>());
    const RgbCandidate cand{false, MatchKind::ExactBoard, ControllerKind::GigabyteFusionGpu, 0x48};
    auto found = probe_controller(bus, false, std::span(&cand, 1), bus.pauser());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->controller->display_name(), "Gigabyte Fusion v1");
    // At address 0x47 the four writes are followed by two reads that check the version. At 0x48
    // the log ends with the writes, so having them accepted is enough.
    EXPECT_EQ(bus.log(), one_byte_writes(0x48, {0xAB, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace corvane::rgb
