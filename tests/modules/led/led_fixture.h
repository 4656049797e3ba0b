// An LedState over a fake sysfs tree whose adapters are simulated boards:
// cards are added with their PCI ids, adapters with a device node (or
// without, for an unopenable one), and the chips on each adapter's board.
#pragma once

#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/fake_sysfs.h"
#include "fixtures/i2c_sim/sim.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_backend.h"
#include "modules/led/state.h"

namespace corvane::led::test {

using corvane::test::i2c_sim::SimBus;

// Forwards to a board the test keeps, so chips and logs stay inspectable.
class SimBusRef final : public rgb::I2cBus {
public:
    explicit SimBusRef(SimBus& bus) : bus_(bus) {}
    rgb::RgbResult<void> write(std::uint8_t a, rgb::ByteSpan b) override { return bus_.write(a, b); }
    rgb::RgbResult<rgb::Bytes> read(std::uint8_t a, std::uint16_t n) override { return bus_.read(a, n); }
    rgb::RgbResult<rgb::Bytes> write_read(std::uint8_t a, rgb::ByteSpan b, std::uint16_t n) override {
        return bus_.write_read(a, b, n);
    }

private:
    SimBus& bus_;
};

class LedRig {
public:
    LedRig() : sys(dir.path() / "sys") {
        std::filesystem::create_directories(sys.dev_dir());
        LedEnv env;
        env.i2c_devices_dir = sys.i2c_devices_dir();
        env.pci_devices_dir = sys.pci_devices_dir();
        env.pause = [](std::chrono::milliseconds) {};
        env.open_adapter = [this](std::uint32_t n) -> rgb::RgbResult<std::unique_ptr<rgb::I2cBus>> {
            ++opens;
            if (before_open) before_open(n);
            // The real open decides whether the node is there.
            auto device = rgb::open_i2c_device(n, sys.dev_dir());
            if (!device) return std::unexpected(device.error());
            std::lock_guard lock(mutex);
            return std::make_unique<SimBusRef>(board(n));
        };
        state = std::make_unique<LedState>(std::move(env));
    }

    // A card at `bdf` with the given subsystem ids ("0x1043").
    std::filesystem::path card(const std::string& bdf, std::optional<std::string> subsystem_vendor,
                               std::optional<std::string> subsystem_device, std::string device = "0x2684\n") {
        corvane::test::FakePciIds ids;
        ids.device = device;
        if (subsystem_vendor) ids.subsystem_vendor = *subsystem_vendor + "\n";
        if (subsystem_device) ids.subsystem_device = *subsystem_device + "\n";
        return sys.add_pci_device(bdf, ids);
    }
    // Adapter i2c-N of a card; `node`: whether /dev/i2c-N exists.
    SimBus& adapter(const std::filesystem::path& card_dir, std::uint32_t n, bool node = true) {
        sys.add_adapter(card_dir, "i2c-" + std::to_string(n));
        if (node) sys.add_dev_node(n);
        std::lock_guard lock(mutex);
        return board(n);
    }
    SimBus& board(std::uint32_t n) {
        auto& b = boards[n];
        if (!b) b = std::make_unique<SimBus>();
        return *b;
    }
    std::filesystem::path manifest() const { return dir.path() / "etc/manifest.json"; }
    std::filesystem::path state_file() const { return dir.path() / "etc/worker-state.json"; }
    void write_state(const std::string& text) const {
        std::filesystem::create_directories(state_file().parent_path());
        std::ofstream(state_file(), std::ios::binary) << text;
    }
    std::string read_state() const {
        std::ifstream in(state_file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    corvane::test::TempDir dir;
    corvane::test::FakeSysfs sys;
    std::mutex mutex;
    std::map<std::uint32_t, std::unique_ptr<SimBus>> boards;
    std::atomic<int> opens{0};
    // Called on the opening thread before each open, to hold a run there.
    std::function<void(std::uint32_t)> before_open;
    std::unique_ptr<LedState> state;
};

inline gpu::GpuInventoryEntry gpu(std::uint32_t index, std::string bus_id, std::string name = "NVIDIA RTX 4090",
                                  std::optional<std::string> uuid = std::nullopt) {
    gpu::GpuInventoryEntry e;
    e.index = index;
    e.name = std::move(name);
    e.pci_bus_id = std::move(bus_id);
    e.gpu_uuid = std::move(uuid);
    e.vendor = "NVIDIA";
    return e;
}

}  // namespace corvane::led::test
