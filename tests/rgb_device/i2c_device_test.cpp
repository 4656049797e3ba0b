// I2cDevice through its real open and ioctl path, with the kernel's part
// played by the interposer and the simulated chips.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "fixtures/fake_sysfs.h"
#include "fixtures/i2c_sim/ioctl_interposer.h"
#include "fixtures/i2c_sim/sim.h"
#include "fixtures/temp_dir.h"
#include "rgb/i2c.h"
#include "rgb/i2c_abi.h"
#include "rgb/probe.h"

namespace corvane::rgb {
namespace {

using test::i2c_sim::Board;
using test::i2c_sim::EneChip;
using test::i2c_sim::InterposedDevices;
using test::i2c_sim::RegisterChip;
using test::i2c_sim::SeenMessage;
using test::i2c_sim::SimBus;
using Requests = std::vector<std::vector<SeenMessage>>;

// Member order matters: the fake sysfs lives in the temporary directory and the interposer is
// given its dev directory, so each must be built after the one it uses. Destruction runs in
// reverse, which keeps the directory in place until its users are gone.
struct Fixture {
    test::TempDir tmp;
    test::FakeSysfs sys{tmp.path()};
    InterposedDevices devices{sys.dev_dir()};
    Board board;
    std::shared_ptr<RegisterChip> chip = std::make_shared<RegisterChip>();

    // Bus 3 needs both halves: a node on disk for open() to find, and a board registered under the
    // same name to answer the ioctls.
    Fixture() {
        sys.add_dev_node(3);
        devices.add("i2c-3", board);
        board.attach(0x50, chip);
    }
    // Throws on failure because gtest's ASSERT macros need a function returning void. The
    // exception still fails the test and carries the error text.
    I2cDevice open() {
        auto d = open_i2c_device(3, sys.dev_dir());
        if (!d) throw std::runtime_error(d.error().display());
        return std::move(*d);
    }
};

TEST(I2cDevice, EachOperationIsOneRequestWithTheDocumentedMessages) {
    Fixture f;
    f.chip->regs[0x10] = 0xAB;
    f.chip->regs[0x11] = 0xCD;
    auto dev = f.open();
    // The first byte selects the register and the second is its new value, which is why regs[0x20]
    // is checked for 0x7E further down.
    const std::array<std::uint8_t, 2> set = {0x20, 0x7E};
    ASSERT_TRUE(dev.write(0x50, set));
    const std::array<std::uint8_t, 1> reg = {0x10};
    // One register number is sent and two bytes come back, so the chip moves on from 0x10 to 0x11
    // by itself.
    auto both = dev.write_read(0x50, reg, 2);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (Bytes{0xAB, 0xCD}));
    auto plain = dev.read(0x50, 3);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (Bytes{0x00, 0x00, 0x00}));
    // A read of zero bytes is not short-circuited: it still reaches the device as a request whose
    // message has length 0.
    auto none = dev.read(0x50, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(f.chip->regs[0x20], 0x7E);
    // Each outer entry is one ioctl, and each inner one is a message's address, flags and length.
    // The write and read of write_read share one ioctl, so no other transfer can come between
    // choosing the register and reading it.
    EXPECT_EQ(f.devices.requests(), (Requests{{{0x50, 0, 2}},
                                              {{0x50, 0, 1}, {0x50, abi::kI2cMRd, 2}},
                                              {{0x50, abi::kI2cMRd, 3}},
                                              {{0x50, abi::kI2cMRd, 0}}}));
    EXPECT_EQ(f.board.log(), (std::vector<std::string>{"w 50 [20 7E]", "wr 50 [10] #2 -> [AB CD]",
                                                       "r 50 #3 -> [00 00 00]", "r 50 #0 -> []"}));
}

TEST(I2cDevice, AnUnacknowledgedAddressIsTheIoctlError) {
    Fixture f;
    auto dev = f.open();
    const std::array<std::uint8_t, 1> reg = {0x00};
    auto r = dev.write_read(0x23, reg, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "i2c error: I2C_RDWR ioctl failed: No such device or address (os error 6)");
    // Exactly one request means that a refused address is reported at once and not tried again.
    EXPECT_EQ(f.devices.requests().size(), 1u);
}

TEST(I2cDevice, OpenErrorsNameThePath) {
    Fixture f;
    auto missing = open_i2c_device(9, f.sys.dev_dir());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "i2c error: open " + (f.sys.dev_dir() / "i2c-9").string() + ": No such file or directory (os error 2)");
}

TEST(I2cDevice, APlainFileOutsideTheSimulatedDirectoryIsNotADevice) {
    Fixture f;
    const auto other = f.tmp.path() / "elsewhere";
    std::filesystem::create_directories(other);
    test::write_text(other / "i2c-3", "");
    auto dev = open_i2c_device(3, other);
    // Opening succeeds because any readable and writable file can be opened. The mistake only
    // shows at the first transfer, where the kernel itself answers ENOTTY (25).
    ASSERT_TRUE(dev);
    const std::array<std::uint8_t, 1> reg = {0x00};
    auto r = dev->write_read(0x50, reg, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "i2c error: I2C_RDWR ioctl failed: Inappropriate ioctl for device (os error 25)");
    EXPECT_TRUE(f.devices.requests().empty());
}

TEST(I2cDevice, OpeningWithoutPermissionIsEacces) {
    Fixture f;
    const auto node = f.sys.dev_dir() / "i2c-3";
    ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
    // Every directory on the way must be searchable by other users. Otherwise the open would fail
    // with the same EACCES because of a directory, and the node's own mode would go untested.
    std::filesystem::permissions(f.tmp.path(), std::filesystem::perms(0755));
    for (auto p = f.sys.dev_dir(); p != f.tmp.path(); p = p.parent_path()) {
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    }
    const std::string want = "i2c error: open " + node.string() + ": Permission denied (os error 13)";
    // An ordinary user owns the node, so the owner bits must go too before the open is refused.
    // Root passes mode checks whatever the bits say and needs the child below.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(node.c_str(), 0000), 0);
        auto r = open_i2c_device(3, f.sys.dev_dir());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), want);
        return;
    }
    // As root, the check runs in a child that has become nobody.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first, since after setuid the process no longer has the right to
        // change it. Exit code 2 marks a failed switch, as distinct from 1 for a wrong result.
        // _exit keeps the child from running the parent's exit handlers or flushing its copied
        // buffers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto r = open_i2c_device(3, f.sys.dev_dir());
        ::_exit(!r && r.error().display() == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expected: " << want;
}

// The same ENE chip model behind the device and behind the in-memory bus
// gives the same transfers for probing, snapshot and colour.
TEST(I2cDevice, EneGivesTheSameLogThroughTheDeviceAsInMemory) {
    // Takes the bus and the board separately because they are different objects in the device
    // case. If probing fails it returns the log so far, so the comparison can still show where the
    // two runs part.
    const auto run = [](I2cBus& bus, Board& board) {
        const RgbCandidate candidate{false, MatchKind::ExactBoard, ControllerKind::EneGpu, 0x67};
        auto probed = probe_controller(bus, true, std::span(&candidate, 1));
        EXPECT_TRUE(probed);
        if (!probed) return board.log();
        EXPECT_TRUE(probed->controller->snapshot());
        EXPECT_TRUE(probed->controller->set_color({0xFF, 0x00, 0x80}));
        return board.log();
    };
    SimBus memory;
    memory.attach(0x67, std::make_shared<EneChip>("AUMA0-E6K5-0107", 2, 3));
    // SimBus serves as both the bus and the board that keeps the log.
    const auto in_memory = run(memory, memory);

    Fixture f;
    // A fresh chip with the same arguments is needed, because the first run has already written to
    // the other one.
    f.board.attach(0x67, std::make_shared<EneChip>("AUMA0-E6K5-0107", 2, 3));
    auto dev = f.open();
    const auto through_device = run(dev, f.board);
    EXPECT_EQ(through_device, in_memory);
    // One log entry per ioctl shows that the device neither splits nor merges transfers.
    EXPECT_EQ(f.devices.requests().size(), in_memory.size());
    // Two runs that both stopped early could also match, so a minimum length proves that the whole
    // sequence took place.
    EXPECT_GT(in_memory.size(), 200u);
}

}  // namespace
}  // namespace corvane::rgb
