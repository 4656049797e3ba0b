// Candidate lists built from the board catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fake_sysfs.h"
#include "fixtures/temp_dir.h"
#include "rgb/catalog.h"

namespace corvane::rgb {
namespace {

using K = ControllerKind;
using M = MatchKind;

RgbCandidate c(M match, K kind, std::uint8_t address) { return {false, match, kind, address}; }

// Expected at the end of every list, less the entries already present. The vectors are compared
// element by element, so this order is part of the check.
const std::vector<RgbCandidate> kFallbacks = {
    c(M::PciSlotFallback, K::EneGpu, 0x67), c(M::PciSlotFallback, K::AuraGpuDirect, 0x29),
    c(M::PciSlotFallback, K::AuraGpuDirect, 0x2A), c(M::PciSlotFallback, K::GalaxV2, 0x51),
    c(M::PciSlotFallback, K::GalaxV1, 0x23)};

// Fits only heads that share no kind and address with the fallbacks, since it appends all five
// without removing duplicates.
std::vector<RgbCandidate> plus_fallbacks(std::vector<RgbCandidate> head) {
    head.insert(head.end(), kFallbacks.begin(), kFallbacks.end());
    return head;
}

// Takes the subsystem pair first, as most tests vary only that. The defaults stand for an NVIDIA
// device, 0x10DE with id 0x2684.
PciIds ids(std::optional<std::uint16_t> sv, std::optional<std::uint16_t> sd, std::optional<std::uint16_t> v = 0x10DE,
           std::optional<std::uint16_t> d = 0x2684) {
    return {sv, sd, v, d};
}

// The exact row comes first, then the vendor rows, then the fallbacks. EneGpu at 0x67 is listed as
// both exact and vendor match, but the fallbacks for 0x67, 0x29 and 0x2A drop out because those
// kinds and addresses are already there.
TEST(BuildCandidates, TheCatalogueExamples) {
    EXPECT_EQ(build_candidates(ids(0x1043, 0x889C)),
              (std::vector<RgbCandidate>{
                  c(M::ExactBoard, K::EneGpu, 0x67), c(M::VendorCatalog, K::EneGpu, 0x67),
                  c(M::VendorCatalog, K::AuraGpuDirect, 0x29), c(M::VendorCatalog, K::AuraGpuDirect, 0x2A),
                  c(M::PciSlotFallback, K::GalaxV2, 0x51), c(M::PciSlotFallback, K::GalaxV1, 0x23)}));
    EXPECT_EQ(build_candidates(ids(0xABCD, 0x1234)), kFallbacks);
    EXPECT_EQ(build_candidates(ids(std::nullopt, std::nullopt)), kFallbacks);
    EXPECT_EQ(build_candidates(PciIds{}), kFallbacks);
}

// The same vendor with another device id, or with none, gets just the fallbacks: the kind at 0x63
// is offered only when the whole board id matches.
TEST(BuildCandidates, HandshakeKindsOnlyFromExactRows) {
    EXPECT_EQ(build_candidates(ids(0x1458, 0x4044)), plus_fallbacks({c(M::ExactBoard, K::GigabyteFusion2Gpu, 0x63)}));
    EXPECT_EQ(build_candidates(ids(0x1458, 0x1111)), kFallbacks);
    EXPECT_EQ(build_candidates(ids(0x1458, std::nullopt)), kFallbacks);
    // Colorful has only a vendor row.
    EXPECT_EQ(build_candidates(ids(0x7377, 0x1234)), kFallbacks);
}

// One vendor row leads to either of two kinds, chosen by the PCI device id. For NVIDIA the split
// lies between 0x25FF and 0x2600. An AMD id such as 0x73BF gives MsiGpu although it is numerically
// above the split. A missing vendor is treated like NVIDIA, and a missing device id gives
// MsiGpuV2.
TEST(BuildCandidates, MsiResolvesByGeneration) {
    struct Case {
        PciIds ids;
        K want;
    };
    for (const auto& k :
         {Case{ids(0x1462, 0x1, 0x10DE, 0x2204), K::MsiGpu}, Case{ids(0x1462, 0x1, 0x10DE, 0x2684), K::MsiGpuV2},
          Case{ids(0x1462, 0x1, 0x10DE, 0x25FF), K::MsiGpu}, Case{ids(0x1462, 0x1, 0x10DE, 0x2600), K::MsiGpuV2},
          Case{ids(0x1462, 0x1, 0x1002, 0x73BF), K::MsiGpu},
          Case{ids(0x1462, 0x1, std::nullopt, std::nullopt), K::MsiGpuV2},
          Case{ids(0x1462, 0x1, std::nullopt, 0x1E84), K::MsiGpu},
          Case{ids(0x1462, 0x1, 0x10DE, std::nullopt), K::MsiGpuV2}}) {
        EXPECT_EQ(build_candidates(k.ids), plus_fallbacks({c(M::VendorCatalog, k.want, 0x68)}));
    }
}

// Several rows for one vendor keep their catalogue order, which is not address order: 0x2D
// precedes 0x49 for one vendor, and 0x60 precedes 0x49 for the next.
TEST(BuildCandidates, VendorRowsInTableOrder) {
    EXPECT_EQ(build_candidates(ids(0x3842, 0x1)),
              plus_fallbacks({c(M::VendorCatalog, K::EvgaGpuV3, 0x2D), c(M::VendorCatalog, K::EvgaGpuV2, 0x49)}));
    EXPECT_EQ(build_candidates(ids(0x196E, 0x1)),
              plus_fallbacks({c(M::VendorCatalog, K::PnyLovelace, 0x60), c(M::VendorCatalog, K::PnyGpu, 0x49)}));
    // NVIDIA's own boards carry the Galax rows; the fallbacks then add only
    // what is not listed yet.
    EXPECT_EQ(build_candidates(ids(0x10DE, 0x1)),
              (std::vector<RgbCandidate>{c(M::VendorCatalog, K::GalaxV2, 0x51), c(M::VendorCatalog, K::GalaxV1, 0x23),
                                         c(M::PciSlotFallback, K::EneGpu, 0x67),
                                         c(M::PciSlotFallback, K::AuraGpuDirect, 0x29),
                                         c(M::PciSlotFallback, K::AuraGpuDirect, 0x2A)}));
}

// Crosses every vendor in the catalogue, and one that is not in it, with every listed device id,
// so that pairs which match no exact row are covered too. New rows join the check by themselves.
TEST(BuildCandidates, NoHandshakeKindWithoutAnExactBoardMatch) {
    std::vector<std::uint16_t> vendors = {0xABCD};
    for (const auto& row : board_catalog()) vendors.push_back(row.subsystem_vendor);
    std::vector<std::optional<std::uint16_t>> devices = {std::nullopt, 0x0001, 0xFFFF};
    for (const auto& row : board_catalog()) {
        // Rows with device id 0 add only their vendor.
        if (row.subsystem_device != 0) devices.push_back(row.subsystem_device);
    }
    for (const auto v : vendors) {
        for (const auto& d : devices) {
            for (const auto& cand : build_candidates(ids(v, d))) {
                // Kinds that must write to the chip to identify it may appear only when the exact
                // board is known.
                if (identifies_by_writing(cand.kind)) {
                    EXPECT_EQ(cand.match, M::ExactBoard) << std::hex << v << " " << controller_kind_name(cand.kind);
                }
                // These four kinds are not offered for any combination, not even on an exact
                // match.
                EXPECT_FALSE(cand.kind == K::GigabyteFusionGpu || cand.kind == K::EvgaGpuV1 ||
                             cand.kind == K::EvgaGp102 || cand.kind == K::PnyArgbEpicX);
                EXPECT_FALSE(cand.validated);
            }
        }
    }
}

// Rows are pinned by index, so inserting or moving one means updating the numbers here as well as
// the count.
TEST(BoardCatalog, HasTheTwentySixRows) {
    const auto rows = board_catalog();
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(rows[0].description, "ASUS ROG STRIX RTX 4090 Gaming OC");
    EXPECT_EQ(rows[12].subsystem_device, 0);
    EXPECT_EQ(rows[16].kind, K::GigabyteFusion2Gpu);
    EXPECT_EQ(rows[16].address, 0x63);
    EXPECT_EQ(rows[25].kind, K::Colorful);
    for (const auto& row : rows) EXPECT_FALSE(row.validated);
}

TEST(PciIds, ReadFromSysfsAndWrittenInLowerCase) {
    test::TempDir tmp;
    test::FakeSysfs sys(tmp.path());
    test::FakePciIds raw;
    raw.vendor = "0x10de\n";
    raw.device = "0x2684\n";
    raw.subsystem_vendor = "0x1043\n";
    // One unreadable id empties its own field only; the other three are still returned.
    raw.subsystem_device = "garbage\n";
    sys.add_pci_device("0000:01:00.0", raw);
    EXPECT_EQ(read_pci_ids("0000:01:00.0", sys.pci_devices_dir()), (PciIds{0x1043, std::nullopt, 0x10DE, 0x2684}));
    // No device was added at this address, which gives four empty fields and not an error.
    EXPECT_EQ(read_pci_ids("0000:09:00.0", sys.pci_devices_dir()), PciIds{});
    EXPECT_EQ(pci_id_text(0x10DE), "0x10de");
    // Short ids are padded with zeros to four digits.
    EXPECT_EQ(pci_id_text(0x7), "0x0007");
}

}  // namespace
}  // namespace corvane::rgb
