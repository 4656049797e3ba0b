// I2C adapters of graphics cards and the transfers every RGB controller uses.
//
// Blocking: discovery reads sysfs, opening a device opens a character device,
// and every transfer is an ioctl that waits for the bus. Callers run all of it
// on the blocking pool or on their own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fd.h"
#include "rgb/error.h"

namespace corvane::rgb {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The three transfers a controller issues on the adapter it sits on. The
// address is the 7-bit slave address. Every implementation returns exactly the
// requested number of bytes on success, or an `I2c` error; there are no
// retries and no pauses at this layer.
class I2cBus {
public:
    virtual ~I2cBus() = default;
    // One write message.
    virtual RgbResult<void> write(std::uint8_t address, ByteSpan bytes) = 0;
    // One read message of `length` bytes.
    virtual RgbResult<Bytes> read(std::uint8_t address, std::uint16_t length) = 0;
    // A write message and a read message in one transfer (repeated start).
    virtual RgbResult<Bytes> write_read(std::uint8_t address, ByteSpan bytes, std::uint16_t length) = 0;
};

// One GPU-owned adapter: the N of "i2c-N" and the owning device's PCI address
// as sysfs spells it ("0000:01:00.0").
struct I2cAdapter {
    std::uint32_t number = 0;
    std::string pci_address;
    friend bool operator==(const I2cAdapter&, const I2cAdapter&) = default;
};

inline constexpr const char* kI2cDevicesDir = "/sys/bus/i2c/devices";
inline constexpr const char* kPciDevicesDir = "/sys/bus/pci/devices";
inline constexpr const char* kDeviceDir = "/dev";

// Adapters whose nearest PCI-address path component is a device of vendor
// 0x10DE or 0x1002, in directory-listing order. Never fails: whatever cannot
// be read is left out. Blocking.
std::vector<I2cAdapter> discover_gpu_i2c_adapters(const std::filesystem::path& i2c_devices_dir = kI2cDevicesDir,
                                                  const std::filesystem::path& pci_devices_dir = kPciDevicesDir);

// A 16-bit hexadecimal id file ("0x10de\n"); none when unreadable or not a
// 16-bit number. Blocking.
std::optional<std::uint16_t> read_sysfs_hex_u16(const std::filesystem::path& file);
// The "vendor" file of a PCI device. Blocking.
std::optional<std::uint16_t> read_pci_vendor(std::string_view pci_address,
                                             const std::filesystem::path& pci_devices_dir = kPciDevicesDir);

// An open "i2c-N" character device; the descriptor closes when dropped.
class I2cDevice final : public I2cBus {
public:
    explicit I2cDevice(fs::UniqueFd fd) : fd_(std::move(fd)) {}
    RgbResult<void> write(std::uint8_t address, ByteSpan bytes) override;
    RgbResult<Bytes> read(std::uint8_t address, std::uint16_t length) override;
    RgbResult<Bytes> write_read(std::uint8_t address, ByteSpan bytes, std::uint16_t length) override;

private:
    fs::UniqueFd fd_;
};

// Opens "<device_dir>/i2c-<number>" for reading and writing; an `I2c` error
// "open <path>: <system error>" otherwise. Blocking.
RgbResult<I2cDevice> open_i2c_device(std::uint32_t number, const std::filesystem::path& device_dir = kDeviceDir);

}  // namespace corvane::rgb
