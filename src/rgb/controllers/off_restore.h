// The base of the controllers whose chips cannot read their state back: the
// snapshot is a fixed marker that never touches the chip, and restoring it
// can only switch the LEDs off.
#pragma once

#include <utility>

#include "rgb/controller.h"

namespace corvane::rgb {

class OffRestoreController : public RgbController {
public:
    explicit OffRestoreController(RgbSnapshot marker) : marker_(std::move(marker)) {}

    RestoreCapability restore_capability() const final { return RestoreCapability::Off; }
    RgbResult<RgbSnapshot> snapshot() final { return marker_; }
    RgbResult<void> restore(const RgbSnapshot& snapshot) final {
        if (auto body = check_snapshot_tag(snapshot, marker_.at(0)); !body) return std::unexpected(body.error());
        return off();
    }

private:
    RgbSnapshot marker_;
};

}  // namespace corvane::rgb
