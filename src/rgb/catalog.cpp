/*
 * Turns a card's PCI ids into an ordered list of RGB chips and addresses to probe. read_pci_ids
 * supplies the ids, and build_candidates first walks the constant catalogue for rows of the card's
 * subsystem vendor, then adds the chips that can be recognised on any card. No bus is touched
 * here; the result only says what to try and on what grounds.
 */
#include "rgb/catalog.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace corvane::rgb {

namespace {

using K = ControllerKind;
constexpr std::uint16_t kAny = 0;

// Row order is result order: within a vendor, rows for one board stand before the kAny rows, so
// the more specific match comes first. The size must be kept in step, since a number too large
// would leave zeroed rows at the end.
constexpr std::array<CatalogRow, 26> kCatalog = {{
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0x1043, 0x889C, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 4090 Gaming OC", 0x1043, 0x889A, 0x67, K::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0x1043, 0x8934, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0x1043, 0x88BF, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0x1043, 0x8962, 0x67, K::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0x1043, 0x89E3, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 5090 Gaming OC", 0x1043, 0x89EE, 0x67, K::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0x1043, 0x89DE, 0x67, K::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0x1043, 0x8A61, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0x1043, 0x87AF, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0x1043, 0x8874, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0x1043, 0x896D, 0x67, K::EneGpu, false},
    {"ASUS Aura ENE GPU (RTX 30/40/50) — read-only probe + self-describing config table", 0x1043, kAny, 0x67, K::EneGpu,
     false},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 0x1043, kAny, 0x29, K::AuraGpuDirect, false},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 0x1043, kAny, 0x2A, K::AuraGpuDirect, false},
    {"MSI GPU at 0x68 — v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 0x1462, kAny, 0x68, K::MsiGpu,
     false},
    {"Gigabyte GeForce RTX 3090 Vision OC — exact board row, Fusion 2 at 0x63", 0x1458, 0x4044, 0x63,
     K::GigabyteFusion2Gpu, false},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 0x1458, kAny, 0x75,
     K::GigabyteFusion2Blackwell, false},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 0x1458, kAny, 0x50,
     K::GigabyteFusion2Gpu, false},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 0x3842, kAny, 0x2D, K::EvgaGpuV3, false},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 0x3842, kAny, 0x49, K::EvgaGpuV2, false},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 0x196E, kAny, 0x60,
     K::PnyLovelace, false},
    {"PNY / Palit Turing-Ada register controller.", 0x196E, kAny, 0x49, K::PnyGpu, false},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 0x10DE, kAny, 0x51, K::GalaxV2, false},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 0x10DE, kAny, 0x23, K::GalaxV1, false},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 0x7377, kAny, 0x61, K::Colorful, false},
}};

constexpr std::uint16_t kVendorNvidia = 0x10DE;
// NVIDIA devices from this id on are the generations that carry MSI's v2 chip.
constexpr std::uint16_t kFirstMsiV2Device = 0x2600;

// Kinds listed here are offered on cards of any vendor, so a new entry widens what is probed
// everywhere.
bool identifies_by_signature(K kind) {
    return kind == K::EneGpu || kind == K::AuraGpuDirect || kind == K::EvgaGp102 || kind == K::GalaxV1 ||
           kind == K::GalaxV2;
}

K resolve_msi(const PciIds& ids) {
    // One known id is enough to decide for v1: a GPU vendor other than NVIDIA, or a device below
    // 0x2600, such as 0x2204. Device 0x2684 on NVIDIA gives v2, and so do ids that are both
    // unknown.
    const bool v1 = (ids.vendor && *ids.vendor != kVendorNvidia) || (ids.device && *ids.device < kFirstMsiV2Device);
    return v1 ? K::MsiGpu : K::MsiGpuV2;
}

}  // namespace

PciIds read_pci_ids(std::string_view pci_address, const std::filesystem::path& pci_devices_dir) {
    // The four values have the same type and are assigned by position, so their order must follow
    // the fields of PciIds.
    const auto dir = pci_devices_dir / std::string(pci_address);
    return {read_sysfs_hex_u16(dir / "subsystem_vendor"), read_sysfs_hex_u16(dir / "subsystem_device"),
            read_sysfs_hex_u16(dir / "vendor"), read_sysfs_hex_u16(dir / "device")};
}

// Lower case and padded to four digits: 0x29 becomes "0x0029".
std::string pci_id_text(std::uint16_t id) { return fmt::format("0x{:04x}", id); }

std::span<const CatalogRow> board_catalog() { return kCatalog; }

std::vector<RgbCandidate> build_candidates(const PciIds& ids) {
    std::vector<RgbCandidate> out;
    for (const auto& row : kCatalog) {
        // With an unknown subsystem vendor no row matches, and the card gets the fallbacks alone.
        if (!ids.subsystem_vendor || *ids.subsystem_vendor != row.subsystem_vendor) continue;
        RgbCandidate c{false, MatchKind::VendorCatalog, row.kind, row.address};
        if (row.subsystem_device != kAny) {
            // An unknown device id does not match a board row, but the vendor's kAny rows can
            // still apply.
            if (!ids.subsystem_device || *ids.subsystem_device != row.subsystem_device) continue;
            c.match = MatchKind::ExactBoard;
            c.validated = row.validated;
        } else if (identifies_by_writing(row.kind)) {
            continue;  // a handshake is only sent to a board known to carry the chip
        }
        // The catalogue names MSI's chip just once, as MsiGpu; the version is settled here from
        // the GPU's own ids, not the subsystem ids.
        if (c.kind == K::MsiGpu || c.kind == K::MsiGpuV2) c.kind = resolve_msi(ids);
        out.push_back(c);
    }
    // Each kind and address pair is kept once, in catalogue order. The 13 EneGpu rows at 0x67
    // become one entry, followed by AuraGpuDirect at 0x29 and 0x2A, GalaxV2 at 0x51 and GalaxV1 at
    // 0x23.
    std::vector<std::pair<K, std::uint8_t>> fallbacks;
    for (const auto& row : kCatalog) {
        if (!identifies_by_signature(row.kind)) continue;
        const std::pair pair{row.kind, row.address};
        if (std::find(fallbacks.begin(), fallbacks.end(), pair) == fallbacks.end()) fallbacks.push_back(pair);
    }
    for (const auto& [kind, address] : fallbacks) {
        // A pair already found through the catalogue keeps its earlier place and stronger match
        // kind, and is not listed again as a fallback.
        const bool listed = std::any_of(out.begin(), out.end(),
                                        [&](const RgbCandidate& c) { return c.kind == kind && c.address == address; });
        if (!listed) out.push_back({false, MatchKind::PciSlotFallback, kind, address});
    }
    return out;
}

}  // namespace corvane::rgb
