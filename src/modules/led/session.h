// The four LED sessions a request with an intent asks for: locate (one card
// static 80% white), clear (the card's earlier look back), effect (one card)
// and effect_batch (up to 32 cards started together). Each runs as one job on
// the blocking pool and holds the LED session lock from start to end.
//
// Blocking: every session probes and drives I2C controllers and may write the
// worker state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "modules/led/request.h"
#include "modules/led/state.h"

namespace corvane::led {

inline constexpr rgb::RgbColor kLocateColor{0xCC, 0xCC, 0xCC};

// The open controller of the card at a PCI address, probed afresh.
rgb::RgbResult<OpenController> find_gpu_controller(const LedEnv& env, std::string_view pci_bdf);
// Refuses a card that is being located, else find_gpu_controller.
LedResult<OpenController> prepare_gpu_controller(LedState& state, std::uint32_t index, std::string_view pci_bdf);
rgb::RgbResult<rgb::ValidatedEffect> validate_effect(const rgb::EffectRequest& request,
                                                     std::span<const rgb::RgbMode> modes);
// Validates, applies, records as last applied; the effect reply object.
LedResult<boost::json::object> apply_effect_on_controller(LedState& state, std::uint32_t index,
                                                          rgb::RgbController& controller,
                                                          const rgb::EffectRequest& request);
ModuleError rgb_error_to_command_error(const rgb::RgbError& error);

LedResult<boost::json::object> run_locate(LedState& state, const std::filesystem::path& manifest_path,
                                          const LedTarget& target, const std::optional<rgb::EffectRequest>& restore);
LedResult<boost::json::object> run_clear(LedState& state, std::uint32_t index);
LedResult<boost::json::object> run_single_effect(LedState& state, const std::filesystem::path& manifest_path,
                                                 const LedTarget& target, const rgb::EffectRequest& request);
LedResult<boost::json::object> run_effect_batch(LedState& state, const std::filesystem::path& manifest_path,
                                                const std::vector<LedTarget>& targets,
                                                const rgb::EffectRequest& request);

// Without the session lock; callers hold it.
LedResult<boost::json::object> clear_locate(LedState& state, std::uint32_t index);

}  // namespace corvane::led
