// How a controller session ended; the connection loop chooses its wait from it.
#pragma once

#include <string>
#include <variant>

namespace corvane {

namespace session {
// Any other close code or none, end of stream, read error, silence, reconnect
// signal, or the writer's end.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
struct RegistrationRejected {
    friend bool operator==(const RegistrationRejected&, const RegistrationRejected&) = default;
};
// Close code 4401.
struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
};
// The controller named its leader; `url` is that leader's WebSocket URL.
struct Redirect {
    std::string url;
    friend bool operator==(const Redirect&, const Redirect&) = default;
};
struct ProtocolMismatch {
    std::string controller_revision;
    std::string worker_revision;
    friend bool operator==(const ProtocolMismatch&, const ProtocolMismatch&) = default;
};
}  // namespace session

using SessionOutcome = std::variant<session::Closed, session::RegistrationRejected, session::Refused, session::Redirect,
                                    session::ProtocolMismatch>;

}  // namespace corvane
