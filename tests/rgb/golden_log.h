// The table runner of the controller golden-log tests: each case runs one
// operation on a fresh bus and compares the transfer log line by line.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/i2c_sim/sim.h"
#include "fixtures/i2c_sim/vendor_chips.h"
#include "rgb/controller.h"
#include "rgb/probe.h"

namespace corvane::rgb::golden {

using namespace test::i2c_sim;

using Factory = std::unique_ptr<RgbController> (*)(const ControllerSetup&);
using Op = std::function<RgbResult<void>(RgbController&)>;

struct Golden {
    const char* name;
    Op op;
    std::vector<std::string> log;
};

inline constexpr RgbColor kA{0x11, 0x22, 0x33};
inline constexpr RgbColor kB{0x44, 0x55, 0x66};
inline constexpr RgbColor kC{0x77, 0x88, 0x99};

inline Op set(RgbColor c) {
    return [c](RgbController& k) { return k.set_color(c); };
}
inline Op off() {
    return [](RgbController& k) { return k.off(); };
}
inline Op fx(ValidatedEffect e) {
    return [e = std::move(e)](RgbController& k) { return k.apply(e); };
}
inline Op restore(Bytes s) {
    return [s = std::move(s)](RgbController& k) { return k.restore(s); };
}

// Each case on a fresh bus with a fresh chip at `address`.
inline void expect_golden(Factory make, std::uint8_t address, const std::function<std::shared_ptr<Chip>()>& chip,
                          const std::vector<Golden>& cases) {
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.name);
        SimBus bus;
        bus.attach(address, chip());
        auto controller = make({bus, address, false, bus.pauser()});
        ASSERT_TRUE(controller);
        auto r = g.op(*controller);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        EXPECT_EQ(bus.log(), g.log);
    }
}

}  // namespace corvane::rgb::golden
