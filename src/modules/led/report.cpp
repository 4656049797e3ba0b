/*
 * Probes the GPU-owned I2C adapters for RGB controllers and formats the findings as JSON. Adapters
 * are grouped by card and tried in turn until a controller is found; if none is, the buses that
 * opened are scanned at the catalogued addresses to explain why. A run holds the session lock and
 * the report-state lock throughout. The report state remembers which boards were already captured
 * as unsupported, so repeated runs do not report them again.
 */
#include "modules/led/report.h"

#include <algorithm>
#include <map>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "framework/error_report.h"
#include "log.h"
#include "rgb/catalog.h"

namespace corvane::led {

namespace bj = boost::json;

// This spelling goes out as "code" in the card JSON. The switch has no default label, so a
// compiler can warn about a missing enumerator; the final return covers values outside the enum.
std::string_view led_status_text(LedStatus s) {
    switch (s) {
        case LedStatus::Controllable: return "controllable";
        case LedStatus::NoPciBusId: return "no_pci_bus_id";
        case LedStatus::NoI2cAdapter: return "no_i2c_adapter";
        case LedStatus::DeviceNodeUnavailable: return "device_node_unavailable";
        case LedStatus::BoardNotCatalogued: return "board_not_catalogued";
        case LedStatus::ControllerNoAck: return "controller_no_ack";
    }
    return "controller_no_ack";
}

// The spelling used for "discovery_code" in captured error reports, separate from the one in the
// card JSON.
std::string_view led_status_name(LedStatus s) {
    switch (s) {
        case LedStatus::Controllable: return "Controllable";
        case LedStatus::NoPciBusId: return "NoPciBusId";
        case LedStatus::NoI2cAdapter: return "NoI2cAdapter";
        case LedStatus::DeviceNodeUnavailable: return "DeviceNodeUnavailable";
        case LedStatus::BoardNotCatalogued: return "BoardNotCatalogued";
        case LedStatus::ControllerNoAck: return "ControllerNoAck";
    }
    return "ControllerNoAck";
}

namespace {

std::string address_text(std::uint8_t a) { return fmt::format("0x{:02x}", a); }

// An id that could not be read is left out instead of being written as null.
void put_id(bj::object& o, std::string_view key, const std::optional<std::uint16_t>& id) {
    if (id) o[key] = rgb::pci_id_text(*id);
}

bj::array numbers(const std::vector<std::uint32_t>& v) {
    bj::array a;
    for (auto n : v) a.emplace_back(n);
    return a;
}

bj::array unopenable_json(const LedDebug& d) {
    bj::array a;
    for (const auto& [bus, error] : d.unopenable_buses) a.emplace_back(bj::object{{"i2cBus", bus}, {"error", error}});
    return a;
}

bj::array answering_json(const LedDebug& d) {
    bj::array a;
    for (const auto& x : d.answering_addresses)
        a.emplace_back(
            bj::object{{"i2cBus", x.i2c_bus}, {"address", address_text(x.address)}, {"expectedHere", x.expected_here}});
    return a;
}

bj::array texts(const std::vector<std::string>& v) {
    bj::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
}

std::string id_or_unknown(const std::optional<std::uint16_t>& id) { return id ? rgb::pci_id_text(*id) : "?"; }

// What one card's probing found, before it becomes a result.
struct CardWork {
    std::string pci_bdf;
    std::vector<std::uint32_t> adapters;
};

// Needs card.debug to be set, since it is dereferenced without a test; both callers fill it first.
void file_unsupported_report(std::set<std::string>& reported, const LedCardReport& card, std::string_view message) {
    const LedDebug& d = *card.debug;
    // The tag uses only the subsystem ids, so two equal boards share one report. Unread ids become
    // "?", and all cards with neither id share the tag with two question marks.
    const std::string tag = fmt::format("UnsupportedRgbCard(subsys={} dev={})", id_or_unknown(d.ids.subsystem_vendor),
                                        id_or_unknown(d.ids.subsystem_device));
    // insert yields false for a tag already present, which ends the call before any context is
    // built.
    if (!reported.insert(tag).second) return;
    bj::object context;
    put_id(context, "pci_vendor", d.ids.vendor);
    put_id(context, "pci_device", d.ids.device);
    put_id(context, "subsystem_vendor", d.ids.subsystem_vendor);
    put_id(context, "subsystem_device", d.ids.subsystem_device);
    context["pci_bdf"] = card.pci_bdf;
    context["i2c_buses"] = numbers(d.i2c_buses);
    context["unopenable_buses"] = unopenable_json(d);
    context["answering_addresses"] = answering_json(d);
    context["catalog_candidates"] = texts(d.catalog_candidates);
    context["discovery_code"] = led_status_name(card.status);
    if (card.matched_by) context["matched_by"] = rgb::match_kind_text(*card.matched_by);
    if (card.identified_by) context["identified_by"] = rgb::identified_by_text(*card.identified_by);
    if (card.vendor) context["driver"] = *card.vendor;
    error_report_capture(ErrorCategory::HardwareRgb, tag, message, {}, bj::value(std::move(context)));
}

// Fills one report row. The adapters are tried in order and the first controller wins; everything
// after the loop either completes that success or works out the reason for the failure. The caller
// must hold the session lock, as the transfers here would disturb a running session.
LedCardReport probe_card(const LedEnv& env, std::set<std::string>& reported, const CardWork& work,
                         const std::vector<std::uint8_t>& scan) {
    LedCardReport card;
    card.pci_bdf = work.pci_bdf;
    LedDebug debug;
    debug.ids = rgb::read_pci_ids_blocking(work.pci_bdf, env.pci_devices_dir);
    debug.i2c_buses = work.adapters;
    const auto candidates = rgb::build_candidates(debug.ids);
    bool catalogued = false;
    for (const auto& c : candidates) {
        // A slot fallback candidate does not come from a catalog row naming this board. It is
        // still probed below, but counts neither as catalogued nor as an expected address.
        if (c.match == rgb::MatchKind::PciSlotFallback) continue;
        catalogued = true;
        debug.catalog_candidates.push_back(
            fmt::format("{}@{}", rgb::controller_kind_name(c.kind), address_text(c.address)));
    }

    // Buses that opened without yielding a controller stay open here for the address scan below.
    std::vector<std::pair<std::uint32_t, std::unique_ptr<rgb::I2cBus>>> opened;
    for (const auto number : work.adapters) {
        auto bus = env.open_adapter(number);
        if (!bus) {
            // One adapter that cannot be opened does not end the search; its error is kept for the
            // debug data and the next adapter is tried.
            debug.unopenable_buses.emplace_back(number, bus.error().display());
            continue;
        }
        auto probed = rgb::probe_controller(**bus, debug.ids.subsystem_device.has_value(), candidates, env.pause);
        if (probed) {
            card.status = LedStatus::Controllable;
            card.detail = "controllable RGB controller detected";
            card.i2c_bus = number;
            card.vendor = std::string(probed->controller->id());
            card.chip = std::string(probed->controller->display_name());
            card.restore_capability = probed->controller->restore_capability();
            const auto modes = probed->controller->modes();
            // Copied because the controller that supplied the modes is destroyed a few lines
            // below.
            card.modes.assign(modes.begin(), modes.end());
            card.matched_by = probed->match;
            card.identified_by = probed->identified_by;
            card.validated = probed->validated;
            // The controller holds the bus by reference: close it first.
            probed->controller.reset();
            break;
        }
        opened.emplace_back(number, std::move(*bus));
    }

    if (card.status == LedStatus::Controllable) {
        // Success through the slot fallback is still worth reporting, as the board lacks a catalog
        // row. Other controllable cards return without debug data.
        if (card.matched_by == rgb::MatchKind::PciSlotFallback) {
            card.debug = std::move(debug);
            // Reads from the card, because `debug` has just been moved from.
            const auto debug_json = led_debug_json(*card.debug);
            CRVN_WARN(kLedLogTarget,
                      "led: RGB controller found on this card's PCI slot but no catalog row names this board — locate "
                      "works; please report these ids so a row can be added",
                      {"pci_bdf", card.pci_bdf}, {"vendor", *card.vendor}, {"chip", *card.chip},
                      {"led_debug", bj::value(debug_json)});
            file_unsupported_report(reported, card,
                                    "RGB locate works on this card, but no catalog row names this board");
        }
        return card;
    }

    // True only if every adapter failed to open. With adapters 3 and 4 of which only 4 opens, a
    // later branch is taken, and 3 is still listed among the unopenable buses.
    if (opened.empty() && !work.adapters.empty()) {
        card.status = LedStatus::DeviceNodeUnavailable;
        card.detail = "GPU i2c adapters exist but their device nodes are unavailable";
    } else if (!catalogued) {
        card.status = LedStatus::BoardNotCatalogued;
        card.detail =
            "this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters";
    } else {
        card.status = LedStatus::ControllerNoAck;
        card.detail = "no RGB controller answered on any i2c adapter of this card";
    }
    const std::uint8_t probe_register[] = {0x00};
    for (const auto& [number, bus] : opened) {
        for (const auto address : scan) {
            // Only the success of the one-byte read counts as an answer; the value is not looked
            // at.
            if (!bus->write_read(address, probe_register, 1)) continue;
            const bool expected = std::any_of(candidates.begin(), candidates.end(), [&](const rgb::RgbCandidate& c) {
                return c.match != rgb::MatchKind::PciSlotFallback && c.address == address;
            });
            debug.answering_addresses.push_back({number, address, expected});
        }
    }
    // The adapters are closed before the logging and error capture that follow, which need only
    // the collected data.
    opened.clear();
    card.debug = std::move(debug);
    const auto debug_json = led_debug_json(*card.debug);
    if (card.status == LedStatus::DeviceNodeUnavailable) {
        CRVN_WARN(kLedLogTarget, "led: this card's i2c adapters cannot be opened", {"pci_bdf", card.pci_bdf},
                  {"detail", card.detail}, {"led_debug", bj::value(debug_json)});
        // Nothing could be opened, so nothing was scanned and there is no evidence for an
        // unsupported-card report.
        return card;
    }
    CRVN_DEBUG(kLedLogTarget, "led: no controllable RGB controller on this card", {"pci_bdf", card.pci_bdf},
               {"code", led_status_text(card.status)}, {"detail", card.detail}, {"led_debug", bj::value(debug_json)});
    const auto& answers = card.debug->answering_addresses;
    // For an uncatalogued board any answer counts. For a catalogued one only an answer at its own
    // address does: with a row at 0x67 and an answer only at 0x50, nothing is filed, while the
    // same answer on an uncatalogued board is.
    const bool unidentified =
        card.status == LedStatus::BoardNotCatalogued
            ? !answers.empty()
            : std::any_of(answers.begin(), answers.end(), [](const AnsweringAddress& a) { return a.expected_here; });
    if (unidentified)
        file_unsupported_report(reported, card,
                                "a device answered at a catalogued RGB address but no driver could identify it");
    return card;
}

}  // namespace

std::vector<std::uint8_t> led_scan_addresses() {
    std::vector<std::uint8_t> out;
    for (const auto& row : rgb::board_catalog()) {
        // A row identified by writing adds no address, but an address it shares with another kind
        // of row is still scanned.
        if (rgb::identifies_by_writing(row.kind)) continue;
        if (std::find(out.begin(), out.end(), row.address) == out.end()) out.push_back(row.address);
    }
    // Rows at 0x67, 0x49 and 0x67 give 0x49, 0x67. Sorting makes the order of answers independent
    // of the order of the catalog.
    std::sort(out.begin(), out.end());
    return out;
}

LedReport run_led_report_blocking(LedState& state) {
    // A session drives its chip in sequences of transfers (select a register,
    // then write it); a probe landing in between would redirect its writes.
    auto session = state.lock_session();
    // Taken after the session lock. Code that needs both must keep this order, or two threads
    // could each wait for the lock the other holds.
    auto reported = state.lock_report_state();
    const LedEnv& env = state.env();
    // The map puts the rows in order of PCI address and gathers a card's adapters under one key. A
    // card without an adapter gets no row here.
    std::map<std::string, std::vector<std::uint32_t>> cards;
    for (const auto& adapter : rgb::discover_gpu_i2c_adapters(env.i2c_devices_dir, env.pci_devices_dir))
        cards[adapter.pci_address].push_back(adapter.number);
    const auto scan = led_scan_addresses();
    LedReport report;
    for (auto& [pci_bdf, adapters] : cards)
        report.cards.push_back(probe_card(env, *reported, CardWork{pci_bdf, std::move(adapters)}, scan));
    return report;
}

bj::object led_debug_json(const LedDebug& d) {
    bj::object o;
    put_id(o, "pciVendor", d.ids.vendor);
    put_id(o, "pciDevice", d.ids.device);
    put_id(o, "subsystemVendor", d.ids.subsystem_vendor);
    put_id(o, "subsystemDevice", d.ids.subsystem_device);
    // Written even when empty, unlike the three lists below, which are present only if they have
    // something to tell.
    o["i2cBuses"] = numbers(d.i2c_buses);
    if (!d.unopenable_buses.empty()) o["unopenableBuses"] = unopenable_json(d);
    if (!d.answering_addresses.empty()) o["answeringAddresses"] = answering_json(d);
    if (!d.catalog_candidates.empty()) o["catalogCandidates"] = texts(d.catalog_candidates);
    return o;
}

bj::object led_card_json(const LedCardReport& card) {
    bj::object o;
    o["pciBdf"] = card.pci_bdf;
    o["code"] = led_status_text(card.status);
    o["detail"] = card.detail;
    // The tests from here on ask whether a value is present, not whether it is nonzero, so bus
    // number 0 is written.
    if (card.i2c_bus) o["i2cBus"] = *card.i2c_bus;
    if (card.vendor) o["vendor"] = *card.vendor;
    if (card.chip) o["chip"] = *card.chip;
    if (card.restore_capability) o["restoreCapability"] = rgb::restore_capability_text(*card.restore_capability);
    // Modes are collected only from a detected controller, so rows for other cards have no
    // "effects" member.
    if (!card.modes.empty()) {
        bj::array effects;
        for (const auto& m : card.modes)
            effects.emplace_back(bj::object{{"id", m.id},
                                            {"label", m.name},
                                            {"colorsMin", m.colors_min},
                                            {"colorsMax", m.colors_max},
                                            {"speed", m.speed},
                                            {"brightness", m.brightness},
                                            {"direction", m.direction}});
        o["effects"] = std::move(effects);
    }
    if (card.matched_by) o["matchedBy"] = rgb::match_kind_text(*card.matched_by);
    if (card.identified_by) o["identifiedBy"] = rgb::identified_by_text(*card.identified_by);
    // Tests for presence too: a controller known to be unvalidated gives "validatedHw": false,
    // while a card without a controller has no such member.
    if (card.validated) o["validatedHw"] = *card.validated;
    if (card.debug) o["debug"] = led_debug_json(*card.debug);
    return o;
}

}  // namespace corvane::led
