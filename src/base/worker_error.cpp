/*
 * Turns a worker error into the one line shown to the operator, choosing the wording by kind and
 * filling it from the fields that the kind's factory set.
 */
#include "base/worker_error.h"

#include <fmt/format.h>

#include "build_constants.h"

namespace corvane {

std::string WorkerError::to_string() const {
    // There is no default case, so a compiler that checks enum switches can point out a new kind
    // without a text.
    switch (kind_) {
        case Kind::Io: return fmt::format("io: {}", detail_);
        case Kind::Json: return fmt::format("json: {}", detail_);
        // An error from tls_pin_not_found reads the same as any other TLS error; only
        // pin_not_found() tells them apart.
        case Kind::Tls: return fmt::format("tls: {}", detail_);
        case Kind::Pin: return fmt::format("pin verification failed: {}", detail_);
        case Kind::TokenMalformed: return fmt::format("enrollment token malformed: {}", detail_);
        case Kind::EnrollHttp: return fmt::format("enroll HTTP {}: {}", status_, detail_);
        case Kind::TokenlessRefused:
            return fmt::format("tokenless enrollment refused; an explicit enrollment token is required: {}", detail_);
        case Kind::CertGen: return fmt::format("certificate/key generation: {}", detail_);
        case Kind::IdentityStore: return fmt::format("identity store: {}", detail_);
        // The one kind whose text ignores detail_, which its factory leaves empty.
        case Kind::NotEnrolled:
            return fmt::format("not enrolled: run `corvane-worker enroll --controller <wss-url> --token <{}...>` first",
                               CORVANE_TOKEN_VENDOR_PREFIX);
        case Kind::WebSocket: return fmt::format("websocket: {}", detail_);
        case Kind::Config: return fmt::format("config: {}", detail_);
        case Kind::NodeLockHeld:
            // Here detail_ is the lock path, while NodeLock below keeps the path in path_ and the
            // cause in detail_.
            return fmt::format("another corvane-worker process is already running (node lock: {})", detail_);
        case Kind::NodeLock:
            return fmt::format("cannot acquire the corvane-worker node lock at {}: {}", path_, detail_);
    }
    return detail_;
}

}  // namespace corvane
