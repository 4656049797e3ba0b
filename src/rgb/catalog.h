// The board catalogue: which RGB chip to try at which address on which card,
// keyed by the card's PCI subsystem ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/controller.h"
#include "rgb/i2c.h"

namespace corvane::rgb {

// The ids sysfs gives for one PCI address; each may be unknown.
struct PciIds {
    std::optional<std::uint16_t> subsystem_vendor;
    std::optional<std::uint16_t> subsystem_device;
    std::optional<std::uint16_t> vendor;
    std::optional<std::uint16_t> device;
    friend bool operator==(const PciIds&, const PciIds&) = default;
};

// Reads "subsystem_vendor", "subsystem_device", "vendor" and "device" under
// "<pci_devices_dir>/<pci_address>". Blocking.
PciIds read_pci_ids(std::string_view pci_address, const std::filesystem::path& pci_devices_dir = kPciDevicesDir);

// "0x10de": how an id is written in texts.
std::string pci_id_text(std::uint16_t id);

struct CatalogRow {
    std::string_view description;
    std::uint16_t subsystem_vendor;
    std::uint16_t subsystem_device;  // 0: any device of the vendor
    std::uint8_t address;
    ControllerKind kind;
    bool validated;
};

std::span<const CatalogRow> board_catalog();

// The ordered candidates for a card: its catalogue matches (exact rows and
// vendor rows, handshake kinds only from exact rows, MSI resolved by the GPU's
// generation), then the self-identifying chips any card may carry.
std::vector<RgbCandidate> build_candidates(const PciIds& ids);

}  // namespace corvane::rgb
