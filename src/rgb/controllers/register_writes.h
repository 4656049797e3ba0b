// Small transfer helpers the register-mapped chip families share: a register
// write is one two-byte `write` (register, value), a register read one
// `write_read` of the register byte with a read length of 1.
//
// Blocking: every helper issues I2C transfers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "rgb/i2c.h"

namespace corvane::rgb {

struct RegisterWrite {
    std::uint8_t reg;
    std::uint8_t value;
};

inline RgbResult<void> write_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t bytes[2] = {reg, value};
    return bus.write(address, bytes);
}

// Writes in order; the first failure ends the sequence with its error.
inline RgbResult<void> write_registers(I2cBus& bus, std::uint8_t address, std::span<const RegisterWrite> writes) {
    for (const RegisterWrite& w : writes) {
        if (auto r = write_register(bus, address, w.reg, w.value); !r) return r;
    }
    return {};
}
inline RgbResult<void> write_registers(I2cBus& bus, std::uint8_t address, std::initializer_list<RegisterWrite> writes) {
    return write_registers(bus, address, std::span<const RegisterWrite>(writes.begin(), writes.size()));
}

inline RgbResult<std::uint8_t> read_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
    const std::uint8_t select[1] = {reg};
    auto got = bus.write_read(address, select, 1);
    if (!got) return std::unexpected(std::move(got.error()));
    // Every bus returns exactly the requested length; a fake that breaks the
    // contract must not make us read past the buffer.
    if (got->size() != 1) return std::unexpected(RgbError::i2c("register read returned no byte"));
    return (*got)[0];
}

// Reads the registers in order and appends their values to `out`.
inline RgbResult<void> read_registers(I2cBus& bus, std::uint8_t address, std::span<const std::uint8_t> regs,
                                      Bytes& out) {
    for (std::uint8_t reg : regs) {
        auto v = read_register(bus, address, reg);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
    }
    return {};
}

}  // namespace corvane::rgb
