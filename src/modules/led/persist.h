// Durable LED effects: one record per card of the last effect the controller
// applied, kept in the `ledEffects` member of worker-state.json and applied
// again when the daemon starts. Locate is transient and never recorded.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "modules/led/effect_record.h"
#include "modules/led/request.h"
#include "rgb/controller.h"

namespace corvane::led {

// One read-modify-write of the state file beside the manifest under the
// worker-state lock; the first record that cannot be built refuses the call.
// Blocking: file I/O under the worker-state lock.
std::expected<void, std::string> persist_led_effects(
    const std::filesystem::path& manifest_path,
    const std::vector<std::pair<LedGpuIdentity, rgb::EffectRequest>>& pairs);
std::expected<void, std::string> persist_led_effect(const std::filesystem::path& manifest_path,
                                                    const LedGpuIdentity& identity, const rgb::EffectRequest& request);

}  // namespace corvane::led
