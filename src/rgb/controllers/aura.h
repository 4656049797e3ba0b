// The directly addressed Aura register set ("asus-aura"): colour and mode in
// four 8-bit registers.
//
// Blocking: every operation issues I2C transfers.
#pragma once

#include <cstdint>
#include <memory>

#include "rgb/controller.h"
#include "rgb/i2c.h"

namespace corvane::rgb {

inline constexpr std::uint8_t kAuraSnapshotTag = 0xA0;

// Registers 0x20 and 0x21 read back 0x15, 0x89.
bool aura_identify_blocking(I2cBus& bus, std::uint8_t address);

std::unique_ptr<RgbController> make_aura(I2cBus& bus, std::uint8_t address);

std::span<const RgbMode> aura_modes();

}  // namespace corvane::rgb
