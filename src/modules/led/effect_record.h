// One durable LED record: the JSON object kept per card in `ledEffects`,
// written from a card identity and an effect request and read back strictly.
#pragma once

#include <expected>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "modules/led/request.h"
#include "rgb/controller.h"

namespace corvane::led {

struct PersistedLedEffect {
    LedGpuIdentity identity;
    rgb::EffectRequest request;
};

// Texts trimmed, a blank uuid dropped; pciBdf, gpuName and vendor required.
std::expected<LedGpuIdentity, std::string> normalize_led_identity(LedGpuIdentity identity);
// Both carry a uuid and they are equal, or else pciBdf, gpuName and vendor are.
bool same_led_card(const LedGpuIdentity& a, const LedGpuIdentity& b);

std::expected<boost::json::object, std::string> persisted_effect_json(const LedGpuIdentity& identity,
                                                                      const rgb::EffectRequest& request);
// A stored entry read strictly (the nine members, none unknown) and checked.
std::expected<PersistedLedEffect, std::string> validate_persisted_effect(const boost::json::value& entry);

}  // namespace corvane::led
