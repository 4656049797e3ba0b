// Feeds arbitrary bytes as snapshots to `restore` of the Galax, Gigabyte,
// Colorful, PNY, EVGA and MSI controllers, on a bus that acknowledges
// everything: a foreign or empty snapshot fails with Unsupported and writes
// nothing; the same bytes under the controller's own tag always restore
// (exactly or by switching off), whatever their length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rgb/controllers/factories.h"

namespace {

using namespace corvane::rgb;

class AckBus final : public I2cBus {
public:
    std::size_t writes = 0;
    RgbResult<void> write(std::uint8_t, ByteSpan) override {
        ++writes;
        return {};
    }
    RgbResult<Bytes> read(std::uint8_t, std::uint16_t length) override { return Bytes(length, 0); }
    RgbResult<Bytes> write_read(std::uint8_t, ByteSpan, std::uint16_t length) override {
        ++writes;
        return Bytes(length, 0);
    }
};

using Factory = std::unique_ptr<RgbController> (*)(const ControllerSetup&);
constexpr Factory kFactories[] = {
    make_galax_v1,   make_galax_v2,    make_fusion_v1,     make_fusion2,       make_fusion2_blackwell,
    make_colorful,   make_pny_lovelace, make_pny_epic_x,   make_pny_turing_ada, make_evga_pascal,
    make_evga_turing, make_evga_ampere, make_evga_gp102,   make_msi_v1,        make_msi_v2,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    for (Factory make : kFactories) {
        AckBus bus;
        auto k = make({bus, 0x49, size % 2 == 0, [](std::chrono::milliseconds) {}});
        auto own = k->snapshot();
        if (!own || own->empty()) std::abort();
        const std::uint8_t tag = (*own)[0];

        bus.writes = 0;
        auto r = k->restore(input);
        if (size == 0 || input[0] != tag) {
            if (r || r.error().kind() != RgbError::Kind::Unsupported || bus.writes != 0) std::abort();
        } else if (!r) {
            std::abort();
        }

        Bytes tagged = input;
        if (tagged.empty()) tagged.push_back(tag);
        tagged[0] = tag;
        if (!k->restore(tagged)) std::abort();
    }
    return 0;
}
