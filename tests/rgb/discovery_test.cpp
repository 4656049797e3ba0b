// Finding GPU-owned I2C adapters in a fake sysfs tree, and the PCI id files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fake_sysfs.h"
#include "fixtures/temp_dir.h"
#include "rgb/i2c.h"

namespace corvane::rgb {
namespace {

using test::FakePciIds;
using test::FakeSysfs;
using test::TempDir;

// Puts the adapters in number order so that the comparisons do not depend on the order in which
// the directory is read.
std::vector<I2cAdapter> sorted(std::vector<I2cAdapter> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return v;
}

// Sets only the vendor text and leaves the other ids at the fixture's defaults.
FakePciIds vendor(const char* text) {
    FakePciIds ids;
    ids.vendor = text;
    return ids;
}

// The GPU sits below a bridge with an Intel vendor id, so the adapter's path holds two PCI
// addresses. Picking the outer one would judge the adapter by 0x8086 and drop it.
TEST(DiscoverAdapters, TheNearestPciComponentOwnsTheAdapter) {
    TempDir tmp;
    FakeSysfs sys(tmp.path());
    sys.add_pci_device("0000:00:01.0", vendor("0x8086\n"));
    const auto gpu = sys.add_pci_device("0000:01:00.0", vendor("0x10de\n"), "0000:00:01.0");
    sys.add_adapter(gpu, "i2c-7");
    EXPECT_EQ(discover_gpu_i2c_adapters(sys.i2c_devices_dir(), sys.pci_devices_dir()),
              (std::vector<I2cAdapter>{{7, "0000:01:00.0"}}));
}

// The vendor text may lack the newline or the prefix and may use capitals, but a capital 0X prefix
// is refused, so adapter 4 is missing from the result.
TEST(DiscoverAdapters, KeepsOnlyNvidiaAndAmdDevices) {
    TempDir tmp;
    FakeSysfs sys(tmp.path());
    sys.add_adapter(sys.add_pci_device("0000:01:00.0", vendor("0x10de\n")), "i2c-1");
    sys.add_adapter(sys.add_pci_device("0000:02:00.0", vendor("0x1002")), "i2c-2");
    sys.add_adapter(sys.add_pci_device("0000:03:00.0", vendor("10DE")), "i2c-3");
    sys.add_adapter(sys.add_pci_device("0000:04:00.0", vendor("0X10DE")), "i2c-4");
    sys.add_adapter(sys.add_pci_device("0000:00:1f.4", vendor("0x8086\n")), "i2c-5");  // chipset SMBus
    // Cut to 16 bits this would read as 0x10de, so it must be refused as too large and not
    // truncated.
    sys.add_adapter(sys.add_pci_device("0000:06:00.0", vendor("0x110de")), "i2c-6");
    sys.add_adapter(sys.add_pci_device("0000:07:00.0", vendor("junk")), "i2c-8");
    FakePciIds no_vendor;
    no_vendor.vendor.reset();
    sys.add_adapter(sys.add_pci_device("0000:08:00.0", no_vendor), "i2c-9");
    EXPECT_EQ(sorted(discover_gpu_i2c_adapters(sys.i2c_devices_dir(), sys.pci_devices_dir())),
              (std::vector<I2cAdapter>{{1, "0000:01:00.0"}, {2, "0000:02:00.0"}, {3, "0000:03:00.0"}}));
}

// The names all hang off an accepted GPU, so the name alone decides. The number must fit 32 bits:
// 4294967295 is kept and 4294967296 is not. A single plus sign is allowed, which makes i2c-+3
// adapter 3.
TEST(DiscoverAdapters, EntryNamesAndPathsThatAreSkipped) {
    TempDir tmp;
    FakeSysfs sys(tmp.path());
    const auto gpu = sys.add_pci_device("0000:0a:00.0", vendor("0x10de"));
    for (const char* name : {"i2c-+3", "i2c-dev", "i2c-", "i2c-4294967296", "i2c-4294967295", "i2c-1x", "I2C-5",
                             "i2c--2", "i2c-+", "i2c- 6"}) {
        sys.add_adapter(gpu, name);
    }
    // Not PCI-shaped: 13 bytes, a platform device.
    const auto long_dir = sys.root() / "devices/pci0000:00/0000:01:00.00";
    std::filesystem::create_directories(long_dir);
    // The vendor text matches, yet the directory name is one character longer than an address such
    // as 0000:01:00.0.
    test::write_text(long_dir / "vendor", "0x10de");
    sys.add_adapter(long_dir, "i2c-11");
    const auto platform = sys.root() / "devices/platform/i2c_designware.0";
    std::filesystem::create_directories(platform);
    sys.add_adapter(platform, "i2c-12");
    // Links that cannot be resolved are passed over one by one; they must not end the scan, as the
    // two valid adapters are still expected.
    sys.add_i2c_link("i2c-13", "../../../devices/nowhere/i2c-13");  // dangling
    sys.add_i2c_link("i2c-14", "i2c-15");                           // a loop
    sys.add_i2c_link("i2c-15", "i2c-14");
    EXPECT_EQ(sorted(discover_gpu_i2c_adapters(sys.i2c_devices_dir(), sys.pci_devices_dir())),
              (std::vector<I2cAdapter>{{3, "0000:0a:00.0"}, {4294967295u, "0000:0a:00.0"}}));
}

TEST(DiscoverAdapters, AMissingDirectoryGivesNothing) {
    TempDir tmp;
    EXPECT_TRUE(discover_gpu_i2c_adapters(tmp.path() / "absent", tmp.path() / "absent-too").empty());
}

// The limit is on the value, not the number of digits: sixteen digits with leading zeros still
// give 0x10DE, while 0x10000 is refused. Zero is a real value, distinct from no result. Signs, a
// second prefix, and spaces or text inside the number are refused.
TEST(ReadSysfsHexU16, ParsesTrimmedHexWithOneLowerCasePrefix) {
    TempDir tmp;
    struct Case {
        const char* content;
        std::optional<std::uint16_t> want;
    };
    for (const auto& c :
         {Case{"0x10de\n", 0x10DE}, Case{"10DE", 0x10DE}, Case{"  0x1002 \n", 0x1002}, Case{"0xffff", 0xFFFF},
          Case{"0", 0}, Case{"0X10DE", std::nullopt}, Case{"0x", std::nullopt}, Case{"", std::nullopt},
          Case{"\n", std::nullopt}, Case{"0x10000", std::nullopt}, Case{"0x010de", 0x10DE},
          Case{"00000000000010de", 0x10DE}, Case{"0x0000000010000", std::nullopt}, Case{"0x0x10", std::nullopt},
          Case{"0x10de x", std::nullopt}, Case{"-1", std::nullopt}, Case{"+10de", std::nullopt},
          Case{"0x 10de", std::nullopt}}) {
        // Each case overwrites the same file, so the content is added to the failure message to
        // tell the cases apart.
        const auto file = tmp.path() / "id";
        test::write_text(file, c.content);
        EXPECT_EQ(read_sysfs_hex_u16(file), c.want) << '"' << c.content << '"';
    }
    EXPECT_EQ(read_sysfs_hex_u16(tmp.path() / "missing"), std::nullopt);
    EXPECT_EQ(read_sysfs_hex_u16(tmp.path()), std::nullopt);  // a directory
    // An ordinary blocking open of a FIFO for reading waits until a writer appears. None ever does
    // here, so a reader that opened it that way would hang the test.
    const auto fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_sysfs_hex_u16(fifo), std::nullopt);  // and it does not stall
}

// An address with no entry in the directory gives no vendor, the same result as an id that cannot
// be parsed.
TEST(ReadPciVendor, ReadsTheVendorFileOfTheAddress) {
    TempDir tmp;
    FakeSysfs sys(tmp.path());
    sys.add_pci_device("0000:01:00.0", vendor("0x1002\n"));
    EXPECT_EQ(read_pci_vendor("0000:01:00.0", sys.pci_devices_dir()), 0x1002);
    EXPECT_EQ(read_pci_vendor("0000:02:00.0", sys.pci_devices_dir()), std::nullopt);
}

}  // namespace
}  // namespace corvane::rgb
