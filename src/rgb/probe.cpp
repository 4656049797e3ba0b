#include "rgb/probe.h"

#include <array>
#include <thread>

#include "rgb/controllers/aura.h"
#include "rgb/controllers/ene.h"
#include "rgb/controllers/factories.h"

namespace corvane::rgb {

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

namespace {

struct Identified {
    std::unique_ptr<RgbController> controller;
    IdentifiedBy by;
};

// One register of the chip's 8-bit space: a one-byte write_read.
std::optional<std::uint8_t> read_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
    const std::array<std::uint8_t, 1> cmd = {reg};
    auto v = bus.write_read(address, cmd, 1);
    if (!v || v->size() != 1) return std::nullopt;
    return (*v)[0];
}

bool starts_with(const Bytes& bytes, std::initializer_list<std::uint8_t> prefix) {
    if (bytes.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (const auto b : prefix) {
        if (bytes[i++] != b) return false;
    }
    return true;
}

// A handshake packet, then a read whose reply must start with `prefix`.
bool handshake(I2cBus& bus, std::uint8_t address, ByteSpan packet, std::initializer_list<std::uint8_t> prefix) {
    if (!bus.write(address, packet)) return false;
    auto reply = bus.read(address, 4);
    return reply && starts_with(*reply, prefix);
}

bool fusion_v1_handshake(I2cBus& bus, std::uint8_t address) {
    for (const std::uint8_t b : {0xAB, 0x00, 0x00, 0x00}) {
        const std::array<std::uint8_t, 1> one = {b};
        if (!bus.write(address, one)) return false;
    }
    // The chip at 0x48 answers nothing readable after the handshake.
    if (address == 0x48) return true;
    auto first = bus.read(address, 1);
    if (!first || first->size() != 1 || (*first)[0] != 0xAB) return false;
    auto second = bus.read(address, 1);
    if (!second || second->size() != 1) return false;
    const std::uint8_t v = (*second)[0];
    return v == 0x10 || v == 0x11 || v == 0x12 || v == 0x14;
}

using Factory = std::unique_ptr<RgbController> (*)(const ControllerSetup&);

std::optional<Identified> built(Factory factory, const ControllerSetup& setup, IdentifiedBy by) {
    auto controller = factory(setup);
    if (!controller) return std::nullopt;
    return Identified{std::move(controller), by};
}

std::optional<Identified> identify(ControllerKind kind, const ControllerSetup& setup) {
    I2cBus& bus = setup.bus;
    const std::uint8_t a = setup.address;
    const auto present = [&](std::uint8_t reg) { return read_register(bus, a, reg).has_value(); };
    const auto reads_one_of = [&](std::uint8_t reg, std::initializer_list<std::uint8_t> values) {
        const auto v = read_register(bus, a, reg);
        if (!v) return false;
        for (const auto x : values) {
            if (*v == x) return true;
        }
        return false;
    };
    constexpr auto sig = IdentifiedBy::Signature;
    constexpr auto presence = IdentifiedBy::VendorPresence;
    switch (kind) {
        case ControllerKind::EneGpu: {
            auto layout = ene_identify(bus, a);
            if (!layout) return std::nullopt;
            return Identified{make_ene(bus, a, std::move(*layout)), sig};
        }
        case ControllerKind::AuraGpuDirect:
            if (!aura_identify(bus, a)) return std::nullopt;
            return Identified{make_aura(bus, a), sig};
        case ControllerKind::MsiGpu: return present(0x22) ? built(make_msi_v1, setup, presence) : std::nullopt;
        case ControllerKind::MsiGpuV2: return present(0x22) ? built(make_msi_v2, setup, presence) : std::nullopt;
        case ControllerKind::GigabyteFusionGpu:
            return fusion_v1_handshake(bus, a) ? built(make_fusion_v1, setup, sig) : std::nullopt;
        case ControllerKind::GigabyteFusion2Gpu: {
            static constexpr std::array<std::uint8_t, 8> packet = {0xAB, 0, 0, 0, 0, 0, 0, 0};
            return handshake(bus, a, packet, {0xAB}) ? built(make_fusion2, setup, sig) : std::nullopt;
        }
        case ControllerKind::GigabyteFusion2Blackwell: {
            std::array<std::uint8_t, 64> packet{};
            packet[0] = 0x10;
            packet[1] = 0x01;
            return handshake(bus, a, packet, {0x01, 0x01, 0x01}) ? built(make_fusion2_blackwell, setup, sig)
                                                                 : std::nullopt;
        }
        case ControllerKind::EvgaGpuV1: return present(0x00) ? built(make_evga_pascal, setup, presence) : std::nullopt;
        case ControllerKind::EvgaGpuV2: return present(0x00) ? built(make_evga_turing, setup, presence) : std::nullopt;
        case ControllerKind::EvgaGpuV3: {
            const std::array<std::uint8_t, 1> cmd = {0xB1};
            auto v = bus.write_read(a, cmd, 6);
            return v && v->size() == 6 ? built(make_evga_ampere, setup, presence) : std::nullopt;
        }
        case ControllerKind::EvgaGp102:
            return reads_one_of(0x04, {0x91, 0x1F}) ? built(make_evga_gp102, setup, sig) : std::nullopt;
        case ControllerKind::PnyGpu: return present(0x00) ? built(make_pny_turing_ada, setup, presence) : std::nullopt;
        case ControllerKind::PnyLovelace:
            return present(0x00) ? built(make_pny_lovelace, setup, presence) : std::nullopt;
        case ControllerKind::PnyArgbEpicX:
            return present(0x00) ? built(make_pny_epic_x, setup, presence) : std::nullopt;
        case ControllerKind::GalaxV1:
            return reads_one_of(0x00, {0x30, 0x27}) ? built(make_galax_v1, setup, sig) : std::nullopt;
        case ControllerKind::GalaxV2:
            return reads_one_of(0x00, {0x80}) ? built(make_galax_v2, setup, sig) : std::nullopt;
        case ControllerKind::Colorful: {
            static constexpr std::array<std::uint8_t, 6> packet = {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02};
            return handshake(bus, a, packet, {0xAA, 0xEF, 0x81}) ? built(make_colorful, setup, sig) : std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProbedController> probe_controller(I2cBus& bus, bool subsystem_device_known,
                                                 std::span<const RgbCandidate> candidates, PauseFn pause) {
    for (const auto& candidate : candidates) {
        // A handshake write to an unknown chip is never risked on a guess.
        if (identifies_by_writing(candidate.kind) && candidate.match != MatchKind::ExactBoard) continue;
        const ControllerSetup setup{bus, candidate.address, subsystem_device_known, pause};
        auto found = identify(candidate.kind, setup);
        if (!found) continue;
        return ProbedController{std::move(found->controller), candidate.match, found->by, candidate.validated};
    }
    return std::nullopt;
}

}  // namespace corvane::rgb
