// Finding the RGB controller on one I2C adapter.
//
// Hardware-safety rules (a wrong byte to an unknown chip can brick it):
// 1. Only adapters that belong to an NVIDIA (0x10DE) or AMD (0x1002) PCI device
//    are ever opened (discovery filters them); callers keep only the card's own
//    PCI address. Chipset SMBus, platform, ACPI and other vendors' adapters are
//    never touched.
// 2. Kinds identified by reading send nothing but one-byte `write_read`s until
//    they are identified: ENE 0xA0...0xAF, stopping at the first mismatch (the
//    set-up register selections come only after all 16 match); Aura 0x20,
//    0x21; MSI 0x22; EVGA Pascal/Turing and the PNY kinds 0x00; EVGA Ampere
//    0xB1 (read length 6); EVGA GP102 0x04; Galax 0x00.
// 3. Kinds 4, 5, 6 and 16 write a handshake before they can be identified:
//    only exact-board catalogue rows yield them, and `probe_controller` itself
//    skips such a candidate whose match kind is not exact_board.
// 4. On any card the fallback candidates are ENE 0x67, Aura 0x29 and 0x2A,
//    Galax v2 0x51 and Galax v1 0x23. Fusion v1, EVGA Pascal, EVGA GP102 and
//    PNY Epic-X have no catalogue row and are never produced by it.
// 5. No retries: a failed transfer is "no" for that candidate.
//
// Blocking: every identification issues I2C transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "rgb/controller.h"
#include "rgb/i2c.h"

namespace corvane::rgb {

// How a controller pauses between transfers where its chip needs it (MSI v2:
// 20 ms after every write). The product passes std::this_thread::sleep_for;
// tests record the pause instead of waiting.
using PauseFn = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

// Everything a controller is built from once its chip has identified itself.
struct ControllerSetup {
    I2cBus& bus;
    std::uint8_t address;
    // Whether the GPU's PCI subsystem device id could be read (PNY Epic-X
    // drives one more channel when it could).
    bool subsystem_device_known;
    PauseFn pause;
};

struct ProbedController {
    std::unique_ptr<RgbController> controller;
    MatchKind match = MatchKind::PciSlotFallback;
    IdentifiedBy identified_by = IdentifiedBy::Signature;
    bool validated = false;
};

// Runs the identification of one kind at an address (the transfers probing
// sends) without building a controller; how the chip identified itself, or
// none. Blocking.
std::optional<IdentifiedBy> chip_identifies(ControllerKind kind, I2cBus& bus, std::uint8_t address);

// Tries the candidates in order and returns the first whose identification
// succeeds, built on the same bus and address; none when no candidate does.
// Transfer errors and mismatches move on silently. The bus must outlive the
// returned controller.
std::optional<ProbedController> probe_controller(I2cBus& bus, bool subsystem_device_known,
                                                 std::span<const RgbCandidate> candidates, PauseFn pause = sleep_pause);

}  // namespace corvane::rgb
