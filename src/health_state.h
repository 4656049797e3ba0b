// The process-wide state the local health endpoint reports: whether the
// worker works normally, awaits enrollment, or is degraded by a protocol
// mismatch with its controller. Written by the daemon and the controller
// link; read for every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/guarded.h"

namespace corvane::health {

enum HealthMode : std::uint8_t {
    kModeWorker = 0,
    kModeAwaitingEnrollment = 1,
    kModeTokenRequired = 2,
};

struct ProtocolMismatch {
    std::string expected_revision;  // the controller's protocol revision
    std::string received_revision;  // the worker's revision as the controller saw it
};

class HealthState {
public:
    using MismatchGuard = rt::Guarded<std::optional<ProtocolMismatch>>::Guard;

    std::atomic<std::uint8_t> mode{kModeWorker};
    // Controllers that answered LAN discovery; only meaningful while awaiting enrollment.
    std::atomic<std::uint64_t> controller_count{0};

    // The mismatch record's lock. A poisoned lock is used anyway: the record
    // is two texts replaced whole, so a panic cannot leave it half written.
    MismatchGuard lock() { return protocol_mismatch_.lock_ignoring_poison(); }

    // true: mode 1, then the mismatch record is cleared (the count stays).
    // false: mode 0 and count 0 (the mismatch record stays).
    void set_awaiting(bool awaiting);
    // Mode 2 and count 0, then the mismatch record is cleared.
    void set_token_required();
    void set_protocol_mismatch(std::string expected_revision, std::string received_revision);
    void clear_protocol_mismatch();

    // The response body for the current state.
    std::string body();

private:
    rt::Guarded<std::optional<ProtocolMismatch>> protocol_mismatch_;
};

// The process-wide state written by the daemon and the controller link.
HealthState& health_state();
HealthState::MismatchGuard health_state_lock();
void health_status_set_awaiting(bool awaiting);
void health_status_set_token_required();
void health_status_set_controller_count(std::uint64_t count);
void health_status_set_protocol_mismatch(std::string expected_revision, std::string received_revision);
void health_status_clear_protocol_mismatch();

}  // namespace corvane::health
