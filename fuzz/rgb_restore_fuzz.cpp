// Hands arbitrary bytes to `restore` of every controller. A restore either
// succeeds or fails with Unsupported before it sends anything; it never reads
// past the snapshot's end (the sanitizers watch that). A controller's own
// snapshot always restores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rgb/controllers/aura.h"
#include "rgb/controllers/ene.h"
#include "rgb/controllers/factories.h"
#include "rgb/probe.h"

namespace {

using namespace corvane::rgb;

// Acknowledges every transfer and answers zeros.
class NullBus final : public I2cBus {
 public:
  std::size_t transfers = 0;
  RgbResult<void> write(std::uint8_t, ByteSpan) override {
    ++transfers;
    return {};
  }
  RgbResult<Bytes> read(std::uint8_t, std::uint16_t length) override {
    ++transfers;
    return Bytes(length, 0);
  }
  RgbResult<Bytes> write_read(std::uint8_t, ByteSpan, std::uint16_t length) override {
    ++transfers;
    return Bytes(length, 0);
  }
};

using Factory = std::unique_ptr<RgbController> (*)(const ControllerSetup&);
constexpr Factory kFactories[] = {
    make_msi_v1,       make_msi_v2,      make_fusion_v1,   make_fusion2,    make_fusion2_blackwell,
    make_evga_pascal,  make_evga_turing, make_evga_ampere, make_evga_gp102, make_pny_turing_ada,
    make_pny_lovelace, make_pny_epic_x,  make_galax_v1,    make_galax_v2,   make_colorful,
};

void check(RgbController& controller, NullBus& bus, const RgbSnapshot& snapshot) {
  bus.transfers = 0;
  const auto r = controller.restore(snapshot);
  if (!r && (r.error().kind() != RgbError::Kind::Unsupported || bus.transfers != 0)) std::abort();
  auto own = controller.snapshot();
  if (!own || own->empty() || !controller.restore(*own)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the ENE LED count (beyond 64 it is clamped) and
  // whether the subsystem device is known; the rest is the snapshot.
  const std::uint8_t selector = data[0];
  const RgbSnapshot snapshot(data + 1, data + size);
  NullBus bus;
  std::vector<std::unique_ptr<RgbController>> controllers;
  std::uint8_t config[64] = {};
  config[2] = static_cast<std::uint8_t>(selector % 70);
  controllers.push_back(make_ene(bus, 0x67, ene_layout_for("", config)));
  controllers.push_back(make_aura(bus, 0x29));
  const ControllerSetup setup{bus, 0x50, (selector & 0x80) != 0, [](std::chrono::milliseconds) {}};
  for (const Factory make : kFactories) {
    if (auto c = make(setup)) controllers.push_back(std::move(c));
  }
  for (auto& c : controllers) check(*c, bus, snapshot);
  return 0;
}
