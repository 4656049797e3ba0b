/*
 * Turns the enrollment mode, the controller count and the mismatch record into the JSON text a
 * health probe receives. A present mismatch outranks each mode, so the mode shows again only once
 * that record is cleared. Mode and count are separate atomics and the record has its own lock, so
 * a body built during a setter call may mix old and new values. The free functions forward to one
 * shared instance.
 */
#include "health_state.h"

#include <fmt/format.h>

#include "json/write.h"

namespace corvane::health {

void HealthState::set_awaiting(bool awaiting) {
    // A count stored before this call is reported as soon as the mode changes.
    if (awaiting) {
        mode.store(kModeAwaitingEnrollment);
        *lock() = std::nullopt;
    } else {
        mode.store(kModeWorker);
        controller_count.store(0);
    }
}

void HealthState::set_token_required() {
    mode.store(kModeTokenRequired);
    controller_count.store(0);
    *lock() = std::nullopt;
}

void HealthState::set_protocol_mismatch(std::string expected_revision, std::string received_revision) {
    *lock() = ProtocolMismatch{std::move(expected_revision), std::move(received_revision)};
}

void HealthState::clear_protocol_mismatch() { *lock() = std::nullopt; }

std::string HealthState::body() {
    // Copies the record out; the temporary guard is gone after this statement, so the JSON is
    // built without holding the lock.
    std::optional<ProtocolMismatch> mismatch = *lock();
    if (mismatch) {
        std::string out = R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":)";
        json::append_quoted(out, mismatch->expected_revision);
        out += R"(,"received_revision":)";
        json::append_quoted(out, mismatch->received_revision);
        out += '}';
        return out;
    }
    switch (mode.load()) {
        case kModeTokenRequired:
            return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
        case kModeAwaitingEnrollment:
            // Loaded once, so the number tested is the number printed: 2 adds the detail and
            // "controller_count":2, while 0 and 1 get the plain answer below.
            if (const std::uint64_t count = controller_count.load(); count > 1) {
                return fmt::format(
                    R"({{"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":{}}})",
                    count);
            }
            return R"({"status":"healthy","mode":"awaiting_enrollment"})";
        default: return R"({"status":"healthy","mode":"worker"})";
    }
}

HealthState& health_state() {
    // Never destroyed: connection tasks may still read it while the process exits.
    static HealthState* state = new HealthState();
    return *state;
}

HealthState::MismatchGuard health_state_lock() { return health_state().lock(); }
void health_status_set_awaiting(bool awaiting) { health_state().set_awaiting(awaiting); }
void health_status_set_token_required() { health_state().set_token_required(); }
void health_status_set_controller_count(std::uint64_t count) { health_state().controller_count.store(count); }
void health_status_set_protocol_mismatch(std::string expected_revision, std::string received_revision) {
    health_state().set_protocol_mismatch(std::move(expected_revision), std::move(received_revision));
}
void health_status_clear_protocol_mismatch() { health_state().clear_protocol_mismatch(); }

}  // namespace corvane::health
