// Identification of every kind against simulated chips, the order and the
// safety rules of probing a candidate list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/i2c_sim/sim.h"
#include "rgb/probe.h"

namespace corvane::rgb {
namespace {

using test::i2c_sim::bytes_of;
using test::i2c_sim::EneChip;
using test::i2c_sim::PromiscuousChip;
using test::i2c_sim::RegisterChip;
using test::i2c_sim::ScriptedChip;
using test::i2c_sim::SimBus;
using Log = std::vector<std::string>;
using K = ControllerKind;

// Builds a chip whose listed registers hold the given bytes. Pairs are plain ints so that rows can
// use bare literals, and each value is cut to its low eight bits on storing. Registers left out
// read as 00: the "evga ampere" row sets only B1 and B6, and its six-byte read from B1 gives 01 00
// 00 00 00 06.
std::shared_ptr<RegisterChip> registers(std::initializer_list<std::pair<int, int>> values) {
    auto chip = std::make_shared<RegisterChip>();
    for (const auto& [r, v] : values) chip->regs[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(v);
    return chip;
}

// Queues replies that the chip hands out in order, one per read: {{0xAB}, {0x12}} answers two
// one-byte reads with AB, then 12. A reply shorter than the read shows up padded with 00, which is
// why the three-byte "colorful" reply is logged as four bytes.
std::shared_ptr<ScriptedChip> scripted(std::initializer_list<Bytes> replies) {
    auto chip = std::make_shared<ScriptedChip>();
    for (const auto& r : replies) chip->replies.push_back(r);
    return chip;
}

// The handshake is a single write of 64 bytes, 10 01 followed by 62 zeros, so the log line is
// built in a loop rather than spelled out. Address 75 is part of the text, so rows using this line
// must sit at 0x75.
std::string blackwell_handshake() {
    std::string line = "w 75 [10 01";
    for (int i = 0; i < 62; ++i) line += " 00";
    return line + "]";
}

// One row pairs a simulated chip with the exact bus traffic expected from it. An empty want stands
// for a rejection. The address appears both as a field and inside the log lines, so the two must
// be changed together.
struct IdCase {
    const char* what;
    K kind;
    std::uint8_t address;
    std::shared_ptr<test::i2c_sim::Chip> chip;
    std::optional<IdentifiedBy> want;
    Log log;
};

// Expected where the kind checks the bytes it gets back. The fusion v1 row at 0x48 also expects
// it, although only the four writes take place there and nothing is read.
constexpr auto kSig = IdentifiedBy::Signature;
// Expected where an answer is enough and its value does not count: MsiGpu is accepted with 5A and
// MsiGpuV2 with 00 in the same register.
constexpr auto kPresence = IdentifiedBy::VendorPresence;

// In the log, "wr 29 [20] #1 -> [15]" is a combined transfer that writes 20 to address 29 and
// reads one byte, 15; "w" and "r" are separate writes and reads. Comparing logs pins the order and
// number of transfers as well as the verdict.
TEST(ChipIdentifies, EveryKindByItsOwnTransfers) {
    Log ene_log;
    // Register A0 + k must answer k, so the lines run from A0 -> 00 up to AF -> 0F.
    for (int k = 0; k < 16; ++k) ene_log.push_back(fmt::format("wr 67 [{:02X}] #1 -> [{:02X}]", 0xA0 + k, k));
    // Some kinds share the very same traffic: EvgaGpuV1 and PnyGpu both read register 00 at 0x49
    // and accept 00. The probe cannot tell such kinds apart, so the result depends on the kind the
    // caller asks for.
    const std::vector<IdCase> cases = {
        {"ene", K::EneGpu, 0x67, std::make_shared<EneChip>("", 1, 1), kSig, ene_log},
        {"aura",
         K::AuraGpuDirect,
         0x29,
         registers({{0x20, 0x15}, {0x21, 0x89}}),
         kSig,
         {"wr 29 [20] #1 -> [15]", "wr 29 [21] #1 -> [89]"}},
        {"msi v1 any value", K::MsiGpu, 0x68, registers({{0x22, 0x5A}}), kPresence, {"wr 68 [22] #1 -> [5A]"}},
        {"msi v2", K::MsiGpuV2, 0x68, registers({}), kPresence, {"wr 68 [22] #1 -> [00]"}},
        {"fusion v1",
         K::GigabyteFusionGpu,
         0x47,
         scripted({{0xAB}, {0x12}}),
         kSig,
         {"w 47 [AB]", "w 47 [00]", "w 47 [00]", "w 47 [00]", "r 47 #1 -> [AB]", "r 47 #1 -> [12]"}},
        {"fusion v1 at 0x48 reads nothing",
         K::GigabyteFusionGpu,
         0x48,
         scripted({}),
         kSig,
         {"w 48 [AB]", "w 48 [00]", "w 48 [00]", "w 48 [00]"}},
        {"fusion 2",
         K::GigabyteFusion2Gpu,
         0x63,
         scripted({{0xAB, 1, 2, 3}}),
         kSig,
         {"w 63 [AB 00 00 00 00 00 00 00]", "r 63 #4 -> [AB 01 02 03]"}},
        {"fusion 2 blackwell",
         K::GigabyteFusion2Blackwell,
         0x75,
         scripted({{1, 1, 1}}),
         kSig,
         {blackwell_handshake(), "r 75 #4 -> [01 01 01 00]"}},
        {"evga pascal", K::EvgaGpuV1, 0x49, registers({}), kPresence, {"wr 49 [00] #1 -> [00]"}},
        {"evga turing", K::EvgaGpuV2, 0x49, registers({{0, 7}}), kPresence, {"wr 49 [00] #1 -> [07]"}},
        {"evga ampere",
         K::EvgaGpuV3,
         0x2D,
         registers({{0xB1, 1}, {0xB6, 6}}),
         kPresence,
         {"wr 2D [B1] #6 -> [01 00 00 00 00 06]"}},
        {"evga gp102 0x91", K::EvgaGp102, 0x49, registers({{4, 0x91}}), kSig, {"wr 49 [04] #1 -> [91]"}},
        {"evga gp102 0x1f", K::EvgaGp102, 0x49, registers({{4, 0x1F}}), kSig, {"wr 49 [04] #1 -> [1F]"}},
        {"pny turing-ada", K::PnyGpu, 0x49, registers({}), kPresence, {"wr 49 [00] #1 -> [00]"}},
        {"pny lovelace", K::PnyLovelace, 0x60, registers({}), kPresence, {"wr 60 [00] #1 -> [00]"}},
        {"pny epic-x", K::PnyArgbEpicX, 0x60, registers({}), kPresence, {"wr 60 [00] #1 -> [00]"}},
        {"galax v1 0x30", K::GalaxV1, 0x23, registers({{0, 0x30}}), kSig, {"wr 23 [00] #1 -> [30]"}},
        {"galax v1 0x27", K::GalaxV1, 0x23, registers({{0, 0x27}}), kSig, {"wr 23 [00] #1 -> [27]"}},
        {"galax v2", K::GalaxV2, 0x51, registers({{0, 0x80}}), kSig, {"wr 51 [00] #1 -> [80]"}},
        {"colorful",
         K::Colorful,
         0x61,
         scripted({{0xAA, 0xEF, 0x81}}),
         kSig,
         {"w 61 [AA EF 81 02 1C 02]", "r 61 #4 -> [AA EF 81 00]"}},
    };
    for (const auto& c : cases) {
        // A fresh bus per row keeps the log free of transfers from earlier rows.
        SimBus bus;
        bus.attach(c.address, c.chip);
        const auto got = chip_identifies(c.kind, bus, c.address);
        EXPECT_EQ(got, c.want) << c.what;
        if (c.kind == K::EneGpu) {
            // ENE goes on with its set-up reads after the signature.
            ASSERT_GE(bus.log().size(), 16u);
            // The size check above must come first, since begin() + 16 would run past the end of a
            // shorter log.
            EXPECT_EQ(Log(bus.log().begin(), bus.log().begin() + 16), c.log);
        } else {
            // The whole log is compared, so one extra transfer after a correct identification also
            // fails the row.
            EXPECT_EQ(bus.log(), c.log) << c.what;
        }
    }
}

// Near misses, mostly one value off the accepted answer. The logs also fix where each kind gives
// up: fusion v1 stops after a wrong first byte, while Aura reads both registers even when the
// first is already wrong.
TEST(ChipIdentifies, WrongAnswersAreRejected) {
    const std::vector<IdCase> cases = {
        {"aura 0x1588",
         K::AuraGpuDirect,
         0x2A,
         registers({{0x20, 0x15}, {0x21, 0x88}}),
         {},
         {"wr 2A [20] #1 -> [15]", "wr 2A [21] #1 -> [88]"}},
        {"aura bytes swapped",
         K::AuraGpuDirect,
         0x2A,
         registers({{0x20, 0x89}, {0x21, 0x15}}),
         {},
         {"wr 2A [20] #1 -> [89]", "wr 2A [21] #1 -> [15]"}},
        {"gp102 0x90", K::EvgaGp102, 0x49, registers({{4, 0x90}}), {}, {"wr 49 [04] #1 -> [90]"}},
        {"galax v1 0x31", K::GalaxV1, 0x23, registers({{0, 0x31}}), {}, {"wr 23 [00] #1 -> [31]"}},
        {"galax v2 0x81", K::GalaxV2, 0x51, registers({{0, 0x81}}), {}, {"wr 51 [00] #1 -> [81]"}},
        {"fusion v1 first byte",
         K::GigabyteFusionGpu,
         0x47,
         scripted({{0xAA}, {0x12}}),
         {},
         {"w 47 [AB]", "w 47 [00]", "w 47 [00]", "w 47 [00]", "r 47 #1 -> [AA]"}},
        {"fusion v1 version 0x13",
         K::GigabyteFusionGpu,
         0x47,
         scripted({{0xAB}, {0x13}}),
         {},
         {"w 47 [AB]", "w 47 [00]", "w 47 [00]", "w 47 [00]", "r 47 #1 -> [AB]", "r 47 #1 -> [13]"}},
        {"fusion 2",
         K::GigabyteFusion2Gpu,
         0x63,
         scripted({{0xAC}}),
         {},
         {"w 63 [AB 00 00 00 00 00 00 00]", "r 63 #4 -> [AC 00 00 00]"}},
        {"blackwell",
         K::GigabyteFusion2Blackwell,
         0x75,
         scripted({{1, 1, 0}}),
         {},
         {blackwell_handshake(), "r 75 #4 -> [01 01 00 00]"}},
        {"colorful",
         K::Colorful,
         0x61,
         scripted({{0xAA, 0xEF, 0x80}}),
         {},
         {"w 61 [AA EF 81 02 1C 02]", "r 61 #4 -> [AA EF 80 00]"}},
    };
    for (const auto& c : cases) {
        SimBus bus;
        bus.attach(c.address, c.chip);
        EXPECT_EQ(chip_identifies(c.kind, bus, c.address), std::nullopt) << c.what;
        EXPECT_EQ(bus.log(), c.log) << c.what;
    }
}

TEST(ChipIdentifies, AnAbsentChipIsNoForEveryKind) {
    for (std::uint8_t v = 0; v < kControllerKindCount; ++v) {
        SimBus bus;
        // The dereference relies on every value below kControllerKindCount mapping to a kind; a
        // gap in the numbering would make it undefined behaviour.
        const auto kind = *controller_kind_from_u8(v);
        EXPECT_EQ(chip_identifies(kind, bus, 0x50), std::nullopt) << controller_kind_name(kind);
        // The first refused transfer ends the identification.
        ASSERT_EQ(bus.log().size(), 1u) << controller_kind_name(kind);
        EXPECT_TRUE(bus.log()[0].ends_with("-> nack"));
    }
}

// Field order differs from parameter order here. The leading false is the flag that comes back as
// validated, and the default match is a fallback, so tests needing ExactBoard must say so.
RgbCandidate candidate(K kind, std::uint8_t address, MatchKind match = MatchKind::PciSlotFallback) {
    return {false, match, kind, address};
}

// Nothing sits at 0x29, so the first candidate ends after one refused transfer without ending the
// search. The result must carry the match and validated flag of the second row, VendorCatalog and
// true, not those of the first.
TEST(ProbeController, SkipsACandidateWhoseTransferFailsAndTakesTheNext) {
    SimBus bus;
    bus.attach(0x2A, registers({{0x20, 0x15}, {0x21, 0x89}}));
    const std::vector<RgbCandidate> list = {candidate(K::AuraGpuDirect, 0x29, MatchKind::ExactBoard),
                                            {true, MatchKind::VendorCatalog, K::AuraGpuDirect, 0x2A}};
    auto probed = probe_controller(bus, false, list, bus.pauser());
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->controller->id(), "asus-aura");
    EXPECT_EQ(probed->match, MatchKind::VendorCatalog);
    EXPECT_EQ(probed->identified_by, IdentifiedBy::Signature);
    EXPECT_TRUE(probed->validated);
    EXPECT_EQ(bus.log(), (Log{"wr 29 [20] #1 -> nack", "wr 2A [20] #1 -> [15]", "wr 2A [21] #1 -> [89]"}));
}

// Both chips are present and either would identify, so list order alone decides.
TEST(ProbeController, StopsAtTheFirstIdentifiedCandidate) {
    SimBus bus;
    bus.attach(0x67, std::make_shared<EneChip>("", 4, 0));
    bus.attach(0x29, registers({{0x20, 0x15}, {0x21, 0x89}}));
    const std::vector<RgbCandidate> list = {candidate(K::EneGpu, 0x67), candidate(K::AuraGpuDirect, 0x29)};
    auto probed = probe_controller(bus, false, list, bus.pauser());
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->controller->id(), "asus-ene");
    EXPECT_EQ(probed->controller->zones(), 4u);
    // ENE's set-up reads follow its signature, so the test looks for Aura's address prefix instead
    // of comparing the full log.
    for (const auto& line : bus.log()) EXPECT_FALSE(line.starts_with("wr 29")) << line;
}

// These kinds open with a plain write, which would reach whatever device has that address, so a
// catalog or fallback match must not trigger them.
TEST(ProbeController, HandshakeKindsAreTriedOnlyFromExactBoardRows) {
    for (const K kind : {K::GigabyteFusionGpu, K::GigabyteFusion2Gpu, K::GigabyteFusion2Blackwell, K::Colorful}) {
        for (const MatchKind match : {MatchKind::VendorCatalog, MatchKind::PciSlotFallback}) {
            SimBus bus;
            // With a chip answering at every address, an empty log shows that the candidate was
            // skipped before any transfer, not refused by the bus.
            bus.set_promiscuous(std::make_shared<PromiscuousChip>());
            const std::vector<RgbCandidate> list = {candidate(kind, 0x63, match)};
            EXPECT_FALSE(probe_controller(bus, true, list, bus.pauser()));
            EXPECT_TRUE(bus.log().empty()) << controller_kind_name(kind);
        }
        // Counterpart to the loop above: the same kind and address must produce traffic once the
        // match is ExactBoard. Whether the chip is then identified does not matter, so the result
        // is dropped.
        SimBus bus;
        bus.set_promiscuous(std::make_shared<PromiscuousChip>());
        const std::vector<RgbCandidate> exact = {candidate(kind, 0x63, MatchKind::ExactBoard)};
        probe_controller(bus, true, exact, bus.pauser());
        EXPECT_FALSE(bus.log().empty()) << controller_kind_name(kind);
    }
}

// The list holds only kinds that check a signature. A presence kind such as MsiGpuV2 accepts 00
// and would be identified on this bus.
TEST(ProbeController, AChipAnsweringEverythingWithZeroIdentifiesNothingUnderTheFallbacks) {
    SimBus bus;
    bus.set_promiscuous(std::make_shared<PromiscuousChip>());
    const std::vector<RgbCandidate> fallbacks = {candidate(K::EneGpu, 0x67), candidate(K::AuraGpuDirect, 0x29),
                                                 candidate(K::AuraGpuDirect, 0x2A), candidate(K::GalaxV2, 0x51),
                                                 candidate(K::GalaxV1, 0x23)};
    EXPECT_FALSE(probe_controller(bus, false, fallbacks, bus.pauser()));
    // ENE stops at 0xA1 (0x00 matches only 0xA0), Aura reads two bytes, each
    // Galax one: nothing but one-byte combined transfers.
    EXPECT_EQ(bus.log(), (Log{"wr 67 [A0] #1 -> [00]", "wr 67 [A1] #1 -> [00]", "wr 29 [20] #1 -> [00]",
                              "wr 29 [21] #1 -> [00]", "wr 2A [20] #1 -> [00]", "wr 2A [21] #1 -> [00]",
                              "wr 51 [00] #1 -> [00]", "wr 23 [00] #1 -> [00]"}));
}

// With no candidates the probe must report nothing and leave the bus untouched.
TEST(ProbeController, EmptyListFindsNothing) {
    SimBus bus;
    EXPECT_FALSE(probe_controller(bus, false, {}, bus.pauser()));
    EXPECT_TRUE(bus.log().empty());
}

}  // namespace
}  // namespace corvane::rgb
