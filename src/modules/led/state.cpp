/*
 * Builds an environment whose adapter opener returns real I2C devices behind the bus interface,
 * and creates the one shared LED state from it on first use.
 */
#include "modules/led/state.h"

namespace corvane::led {

LedEnv product_led_env() {
    LedEnv env;
    env.open_adapter = [](std::uint32_t number) -> rgb::RgbResult<std::unique_ptr<rgb::I2cBus>> {
        auto device = rgb::open_i2c_device(number);
        if (!device) return std::unexpected(device.error());
        return std::make_unique<rgb::I2cDevice>(std::move(*device));
    };
    return env;
}

LedState& led_state() {
    static auto* state = new LedState(product_led_env());
    return *state;
}

}  // namespace corvane::led
