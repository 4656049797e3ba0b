/*
 * Finds the I2C adapters that belong to GPUs of two accepted PCI vendors and carries out transfers
 * on them. Discovery walks the sysfs directory, resolves each adapter to its PCI device and checks
 * the vendor there. The adapter number it reports is what open_i2c_device() needs to open the
 * device node, and the resulting I2cDevice owns the descriptor. Its transfers build kernel
 * messages and go through one ioctl helper. Discovery silently skips what it cannot read, while
 * opening and transfers return an error with the errno text.
 */
#include "rgb/i2c.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fs/file_io.h"
#include "rgb/i2c_abi.h"

namespace corvane::rgb {

namespace {

constexpr std::uint16_t kVendorNvidia = 0x10DE;
constexpr std::uint16_t kVendorAmd = 0x1002;
// sysfs reports every attribute file as one page long.
constexpr std::size_t kSysfsAttributeMax = 4096;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "i2c-N" with N a decimal u32, an optional leading '+'.
std::optional<std::uint32_t> adapter_number(std::string_view name) {
    constexpr std::string_view prefix = "i2c-";
    if (!text::is_valid_utf8(name) || !name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // The limit is tested after each digit, so n stays below 2^32 before the next step and the
    // 64-bit product cannot overflow. 4294967295 is accepted and 4294967296 is not.
    std::uint64_t n = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// DDDD:BB:DD.F in hexadecimal digits of either case.
bool has_pci_address_shape(std::string_view c) {
    // The length test comes first because the loop indexes all twelve characters. 0000:01:00.0
    // passes, with colons at 4 and 7 and the dot at 10.
    if (c.size() != 12) return false;
    for (std::size_t i = 0; i < 12; ++i) {
        const bool ok = i == 4 || i == 7 ? c[i] == ':' : i == 10 ? c[i] == '.' : hex_digit(c[i]) >= 0;
        if (!ok) return false;
    }
    return true;
}

// The component nearest to the end of the path that has the PCI-address shape.
std::optional<std::string> owning_pci_address(const std::filesystem::path& canonical) {
    // Later matches overwrite earlier ones, since a GPU's path also names the bridges above it. A
    // path through 0000:00:01.0/0000:01:00.0/i2c-3 yields 0000:01:00.0.
    std::optional<std::string> found;
    for (const auto& component : canonical) {
        const std::string c = component.string();
        if (has_pci_address_shape(c)) found = c;
    }
    return found;
}

RgbError ioctl_error(int code) { return RgbError::i2c(IoError::from_errno(code, "I2C_RDWR ioctl failed").text()); }

// Issues one I2C_RDWR with the given messages.
RgbResult<void> rdwr(int fd, abi::I2cMsg* msgs, std::uint32_t count) {
    // The kernel reads the messages and their buffers through these pointers, so the caller must
    // keep both alive until this returns.
    abi::I2cRdwrIoctlData data{msgs, count};
    if (::ioctl(fd, abi::kI2cRdwr, &data) < 0) return std::unexpected(ioctl_error(errno));
    return {};
}

// The length field of a message has 16 bits. Longer data is refused before the cast, which would
// otherwise cut the length short.
constexpr std::size_t kMaxMessage = std::numeric_limits<std::uint16_t>::max();

}  // namespace

// Gives no value for an unreadable file, empty text, a non-hex character or a number above 0xFFFF.
// The "0x" prefix is optional.
std::optional<std::uint16_t> read_sysfs_hex_u16(const std::filesystem::path& file) {
    const auto content = fs::read_regular_file_at_most(file, kSysfsAttributeMax);
    if (!content) return std::nullopt;
    std::string_view s = text::trim(*content);
    if (s.starts_with("0x")) s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
    // Leading zeros are part of a valid number; only the value must fit.
    std::uint32_t v = 0;
    for (const char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
        if (v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> read_pci_vendor(std::string_view pci_address,
                                             const std::filesystem::path& pci_devices_dir) {
    return read_sysfs_hex_u16(pci_devices_dir / std::string(pci_address) / "vendor");
}

// A directory that cannot be opened gives an empty list, not an error. The order is that of
// readdir, which is not sorted.
std::vector<I2cAdapter> discover_gpu_i2c_adapters(const std::filesystem::path& i2c_devices_dir,
                                                  const std::filesystem::path& pci_devices_dir) {
    std::vector<I2cAdapter> out;
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(i2c_devices_dir.c_str()));
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        const auto number = adapter_number(name);
        if (!number) continue;
        // Entries in the sysfs directory are links; only the resolved path contains the PCI
        // address.
        const auto canonical = fs::canonical_path_blocking((i2c_devices_dir / std::string(name)).string());
        if (!canonical) continue;
        auto pci_address = owning_pci_address(std::filesystem::path(*canonical));
        if (!pci_address) continue;
        const auto vendor = read_pci_vendor(*pci_address, pci_devices_dir);
        // An empty optional differs from both constants, so an unreadable vendor is skipped too.
        if (vendor != kVendorNvidia && vendor != kVendorAmd) continue;
        out.push_back({*number, std::move(*pci_address)});
    }
    return out;
}

RgbResult<I2cDevice> open_i2c_device(std::uint32_t number, const std::filesystem::path& device_dir) {
    const auto path = device_dir / fmt::format("i2c-{}", number);
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        // errno is saved first because the formatting below may change it.
        const int code = errno;
        return std::unexpected(RgbError::i2c(IoError::from_errno(code, fmt::format("open {}", path.string())).text()));
    }
    return I2cDevice(std::move(fd));
}

RgbResult<void> I2cDevice::write(std::uint8_t address, ByteSpan bytes) {
    if (bytes.size() > kMaxMessage) return std::unexpected(ioctl_error(EINVAL));
    // The message needs a pointer to writable bytes and the span is read-only, hence the copy.
    Bytes data(bytes.begin(), bytes.end());
    abi::I2cMsg msg{address, 0, static_cast<std::uint16_t>(data.size()), data.data()};
    return rdwr(fd_.get(), &msg, 1);
}

RgbResult<Bytes> I2cDevice::read(std::uint8_t address, std::uint16_t length) {
    Bytes data(length, 0);
    abi::I2cMsg msg{address, abi::kI2cMRd, length, data.data()};
    if (auto r = rdwr(fd_.get(), &msg, 1); !r) return std::unexpected(std::move(r.error()));
    return data;
}

// Both messages go in one ioctl, so the read follows the write with a repeated start and no stop
// between them. Separate write() and read() calls would let another transfer in between and change
// the selected register.
RgbResult<Bytes> I2cDevice::write_read(std::uint8_t address, ByteSpan bytes, std::uint16_t length) {
    if (bytes.size() > kMaxMessage) return std::unexpected(ioctl_error(EINVAL));
    Bytes out(bytes.begin(), bytes.end());
    Bytes in(length, 0);
    abi::I2cMsg msgs[2] = {
        {address, 0, static_cast<std::uint16_t>(out.size()), out.data()},
        {address, abi::kI2cMRd, length, in.data()},
    };
    if (auto r = rdwr(fd_.get(), msgs, 2); !r) return std::unexpected(std::move(r.error()));
    return in;
}

}  // namespace corvane::rgb
