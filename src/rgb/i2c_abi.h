// The Linux i2c-dev combined-transfer interface, declared here from its
// documented layout: an array of messages handed to the I2C_RDWR request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::rgb::abi {

inline constexpr unsigned long kI2cRdwr = 0x0707;  // the I2C_RDWR request
inline constexpr std::uint16_t kI2cMRd = 0x0001;   // message flag: read from the slave

// One message: the 7-bit slave address, flags (0 write, kI2cMRd read), the
// data length and the data.
struct I2cMsg {
    std::uint16_t addr;
    std::uint16_t flags;
    std::uint16_t len;
    std::uint8_t* buf;
};

// The request argument: the message array and its count.
struct I2cRdwrIoctlData {
    I2cMsg* msgs;
    std::uint32_t nmsgs;
};

inline constexpr std::size_t kPointerAlign = alignof(void*);
inline constexpr std::size_t aligned(std::size_t offset) {
    return (offset + kPointerAlign - 1) / kPointerAlign * kPointerAlign;
}

static_assert(offsetof(I2cMsg, addr) == 0);
static_assert(offsetof(I2cMsg, flags) == 2);
static_assert(offsetof(I2cMsg, len) == 4);
static_assert(offsetof(I2cMsg, buf) == aligned(6));
static_assert(sizeof(I2cMsg) == aligned(6) + sizeof(void*));
static_assert(offsetof(I2cRdwrIoctlData, msgs) == 0);
static_assert(offsetof(I2cRdwrIoctlData, nmsgs) == sizeof(void*));
static_assert(sizeof(I2cRdwrIoctlData) == aligned(sizeof(void*) + 4));

}  // namespace corvane::rgb::abi
