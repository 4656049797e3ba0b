// The LED capability report: for every graphics card that owns I2C adapters,
// whether its RGB LEDs can be driven, by which controller and how it was
// found, and when not, the detail an operator needs to add support.
#pragma once

#include <boost/json/object.hpp>

#include "modules/led/state.h"

namespace corvane::led {

inline constexpr std::string_view kLedLogTarget = "corvane_worker::led";

// Runs the report under the session lock and the report state: re-reads
// sysfs, probes every card, logs per card and files an error report once per
// unsupported board. The controllers found are closed before it returns.
// Blocking: I2C transfers and sysfs reads, one failed transfer per absent chip.
LedReport run_led_report_blocking(LedState& state);

// The addresses the answering scan touches: those of catalogue rows whose
// kind identifies itself by reading, ascending.
std::vector<std::uint8_t> led_scan_addresses();

// The "debug" object of a card.
boost::json::object led_debug_json(const LedDebug& debug);
// One "gpuDiagnostics" row as the report gives it (without "gpuIndex").
boost::json::object led_card_json(const LedCardReport& card);

}  // namespace corvane::led
