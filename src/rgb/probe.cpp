/*
 * Turns a ranked list of candidates into at most one working controller by asking the chip at each
 * address to prove itself. Control runs from probe_controller through identify_and_build, which
 * first identifies the chip and only then constructs a controller for it. ENE takes its own branch
 * because its identification yields a layout the controller is built from; the other kinds share
 * identify_plain and, except Aura, the factory table. Nothing is kept between candidates except
 * the bus itself, so bytes sent while testing one candidate have already reached the hardware when
 * the next is tried.
 */
#include "rgb/probe.h"

#include <array>
#include <thread>

#include "rgb/controllers/aura.h"
#include "rgb/controllers/ene.h"
#include "rgb/controllers/factories.h"
#include "rgb/controllers/register_writes.h"

namespace corvane::rgb {

void sleep_pause_blocking(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

namespace {

// Carries a built controller together with the strength of its evidence, until probe_controller
// adds the candidate's own match and validated fields.
struct Identified {
    std::unique_ptr<RgbController> controller;
    IdentifiedBy by;
};

// The size check comes first so that a short reply is a mismatch instead of a read past its end.
// Extra bytes after the prefix are ignored: AA EF 81 05 matches the prefix AA EF 81.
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
    // A refused write ends the attempt before the read is issued.
    if (!bus.write(address, packet)) return false;
    // The reply is four bytes long, so a prefix longer than four could never match.
    auto reply = bus.read(address, 4);
    return reply && starts_with(*reply, prefix);
}

// Sends its four bytes as four separate one-byte writes, unlike handshake(), which sends its
// packet as one message. The first write that fails ends the sequence.
bool fusion_v1_handshake(I2cBus& bus, std::uint8_t address) {
    for (const std::uint8_t b : {0xAB, 0x00, 0x00, 0x00}) {
        const std::array<std::uint8_t, 1> one = {b};
        if (!bus.write(address, one)) return false;
    }
    // At 0x48 the acknowledged handshake alone identifies the chip.
    if (address == 0x48) return true;
    // The reply is fetched as two one-byte reads whose order matters: 0xAB must come first, then
    // one of the four accepted values. AB followed by 12 passes, AB followed by 13 does not.
    auto first = bus.read(address, 1);
    if (!first || first->size() != 1 || (*first)[0] != 0xAB) return false;
    auto second = bus.read(address, 1);
    if (!second || second->size() != 1) return false;
    const std::uint8_t v = (*second)[0];
    return v == 0x10 || v == 0x11 || v == 0x12 || v == 0x14;
}

using Factory = std::unique_ptr<RgbController> (*)(const ControllerSetup&);

// Maps a kind to the function that builds it from a ControllerSetup. A null result means there is
// no such function, so the caller must test it before calling.
Factory factory_of(ControllerKind kind) {
    switch (kind) {
        case ControllerKind::EneGpu:
        case ControllerKind::AuraGpuDirect: return nullptr;  // built by their own headers
        case ControllerKind::MsiGpu: return make_msi_v1;
        case ControllerKind::MsiGpuV2: return make_msi_v2;
        case ControllerKind::GigabyteFusionGpu: return make_fusion_v1;
        case ControllerKind::GigabyteFusion2Gpu: return make_fusion2;
        case ControllerKind::GigabyteFusion2Blackwell: return make_fusion2_blackwell;
        case ControllerKind::EvgaGpuV1: return make_evga_pascal;
        case ControllerKind::EvgaGpuV2: return make_evga_turing;
        case ControllerKind::EvgaGpuV3: return make_evga_ampere;
        case ControllerKind::EvgaGp102: return make_evga_gp102;
        case ControllerKind::PnyGpu: return make_pny_turing_ada;
        case ControllerKind::PnyLovelace: return make_pny_lovelace;
        case ControllerKind::PnyArgbEpicX: return make_pny_epic_x;
        case ControllerKind::GalaxV1: return make_galax_v1;
        case ControllerKind::GalaxV2: return make_galax_v2;
        case ControllerKind::Colorful: return make_colorful;
    }
    return nullptr;
}

// The identification of every kind but ENE, whose set-up reads belong to it.
std::optional<IdentifiedBy> identify_plain(ControllerKind kind, I2cBus& bus, std::uint8_t a) {
    // Only the success of the read counts and its value is discarded, which is why the kinds using
    // this report VendorPresence and not Signature.
    const auto present = [&](std::uint8_t reg) { return read_register(bus, a, reg).has_value(); };
    const auto reads_one_of = [&](std::uint8_t reg, std::initializer_list<std::uint8_t> values) {
        const auto v = read_register(bus, a, reg);
        if (!v) return false;
        for (const auto x : values) {
            if (*v == x) return true;
        }
        return false;
    };
    // Typed constants give both arms of each conditional below the same type; a bare enumerator
    // and std::nullopt have no common type.
    constexpr std::optional<IdentifiedBy> sig = IdentifiedBy::Signature;
    constexpr std::optional<IdentifiedBy> presence = IdentifiedBy::VendorPresence;
    constexpr std::optional<IdentifiedBy> no = std::nullopt;
    switch (kind) {
        // Reached only if a caller forgets the ENE branch; both callers here handle that kind
        // before calling.
        case ControllerKind::EneGpu: return no;
        case ControllerKind::AuraGpuDirect: return aura_identify_blocking(bus, a) ? sig : no;
        case ControllerKind::MsiGpu:
        // Both MSI kinds pass the same test, so the chip cannot tell them apart here and the kind
        // named by the candidate decides which controller is built.
        case ControllerKind::MsiGpuV2: return present(0x22) ? presence : no;
        case ControllerKind::GigabyteFusionGpu: return fusion_v1_handshake(bus, a) ? sig : no;
        case ControllerKind::GigabyteFusion2Gpu: {
            static constexpr std::array<std::uint8_t, 8> packet = {0xAB, 0, 0, 0, 0, 0, 0, 0};
            return handshake(bus, a, packet, {0xAB}) ? sig : no;
        }
        case ControllerKind::GigabyteFusion2Blackwell: {
            // Zero-initialised, so the 62 bytes after the two set below go out as zeros.
            std::array<std::uint8_t, 64> packet{};
            packet[0] = 0x10;
            packet[1] = 0x01;
            return handshake(bus, a, packet, {0x01, 0x01, 0x01}) ? sig : no;
        }
        case ControllerKind::EvgaGpuV1:
        case ControllerKind::EvgaGpuV2:
        case ControllerKind::PnyGpu:
        case ControllerKind::PnyLovelace:
        case ControllerKind::PnyArgbEpicX: return present(0x00) ? presence : no;
        case ControllerKind::EvgaGpuV3: {
            const std::array<std::uint8_t, 1> cmd = {0xB1};
            auto v = bus.write_read(a, cmd, 6);
            // Any six bytes are accepted, whatever they contain, so this too is presence and not a
            // signature.
            return v && v->size() == 6 ? presence : no;
        }
        case ControllerKind::EvgaGp102: return reads_one_of(0x04, {0x91, 0x1F}) ? sig : no;
        // Both Galax kinds read register 0x00 but accept disjoint values: 0x30 or 0x27 here, 0x80
        // for the next one.
        case ControllerKind::GalaxV1: return reads_one_of(0x00, {0x30, 0x27}) ? sig : no;
        case ControllerKind::GalaxV2: return reads_one_of(0x00, {0x80}) ? sig : no;
        case ControllerKind::Colorful: {
            static constexpr std::array<std::uint8_t, 6> packet = {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02};
            return handshake(bus, a, packet, {0xAA, 0xEF, 0x81}) ? sig : no;
        }
    }
    return no;
}

// Returns nothing both when the chip does not identify itself and when no controller results from
// the factory step, so the probe moves on in either case.
std::optional<Identified> identify_and_build(ControllerKind kind, const ControllerSetup& setup) {
    if (kind == ControllerKind::EneGpu) {
        auto layout = ene_identify_blocking(setup.bus, setup.address);
        if (!layout) return std::nullopt;
        // The layout found during identification is moved into the controller.
        return Identified{make_ene(setup.bus, setup.address, std::move(*layout)), IdentifiedBy::Signature};
    }
    const auto by = identify_plain(kind, setup.bus, setup.address);
    if (!by) return std::nullopt;
    std::unique_ptr<RgbController> controller;
    if (kind == ControllerKind::AuraGpuDirect) {
        controller = make_aura(setup.bus, setup.address);
    } else if (const Factory make = factory_of(kind)) {
        controller = make(setup);
    }
    if (!controller) return std::nullopt;
    return Identified{std::move(controller), *by};
}

}  // namespace

std::optional<IdentifiedBy> chip_identifies_blocking(ControllerKind kind, I2cBus& bus, std::uint8_t address) {
    if (kind == ControllerKind::EneGpu) {
        // The layout is dropped here, since only the answer is wanted.
        if (!ene_identify_blocking(bus, address)) return std::nullopt;
        return IdentifiedBy::Signature;
    }
    return identify_plain(kind, bus, address);
}

std::optional<ProbedController> probe_controller(I2cBus& bus, bool subsystem_device_known,
                                                 std::span<const RgbCandidate> candidates, PauseFn pause) {
    // The first success ends the loop, so the order of the span is the priority between candidates
    // that would both identify.
    for (const auto& candidate : candidates) {
        // A handshake write to an unknown chip is never risked on a guess.
        if (identifies_by_writing(candidate.kind) && candidate.match != MatchKind::ExactBoard) continue;
        // The pause function is copied, not moved, because later candidates may need it too.
        const ControllerSetup setup{bus, candidate.address, subsystem_device_known, pause};
        auto found = identify_and_build(candidate.kind, setup);
        if (!found) continue;
        // The match kind and validated flag come from the candidate, while the evidence comes from
        // the chip's own answer.
        return ProbedController{std::move(found->controller), candidate.match, found->by, candidate.validated};
    }
    return std::nullopt;
}

}  // namespace corvane::rgb
