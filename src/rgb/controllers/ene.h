// The ENE 6K5xx family ("asus-ene"): a 16-bit register space behind a small
// command protocol (select, byte write, block write, read).
//
// Blocking: every operation issues I2C transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rgb/controller.h"
#include "rgb/i2c.h"

namespace corvane::rgb {

// What the set-up reads found: the name picks the register bases and which
// configuration byte holds the LED count.
struct EneLayout {
    std::string name;  // empty when the chip's name bytes are not UTF-8
    std::uint16_t direct_base = 0x8000;
    std::uint16_t effect_base = 0x8010;
    unsigned led_count = 1;  // 1..64
    friend bool operator==(const EneLayout&, const EneLayout&) = default;
};

inline constexpr std::uint8_t kEneSnapshotTag = 0xE0;

// Reads the signature registers 0xA0...0xAF (one-byte reads only, stopping at
// the first mismatch), then the name and the configuration table. None when
// any transfer fails or the signature does not match.
std::optional<EneLayout> ene_identify_blocking(I2cBus& bus, std::uint8_t address);

// The layout the name and the 64 configuration bytes give.
EneLayout ene_layout_for(std::string name, ByteSpan config);

std::unique_ptr<RgbController> make_ene(I2cBus& bus, std::uint8_t address, EneLayout layout);

std::span<const RgbMode> ene_modes();

}  // namespace corvane::rgb
