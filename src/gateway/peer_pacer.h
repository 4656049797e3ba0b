// The one pacing deadline that every chunk of a group of transfers reserves
// its time on, so their rates sum to a limit rather than each reaching it.
// The model-transfer listener has one, and the data gateway another for its
// registry blob streams; peer_file_pace (peer_files.h) does the waiting.
#pragma once

#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane::bandwidth {
struct InferencePressureState;
}  // namespace corvane::bandwidth

namespace corvane::gateway {

class PeerPacer {
public:
    // The pressure state is the process-wide one when null.
    explicit PeerPacer(rt::Clock& clock = rt::system_clock(), bandwidth::InferencePressureState* pressure = nullptr);

    rt::Clock& clock() const { return *clock_; }
    bandwidth::InferencePressureState& pressure() const { return *pressure_; }
    // The earliest instant the next chunk may leave. Exposed for tests.
    rt::Guarded<rt::Clock::time_point>& deadline() { return deadline_; }

private:
    rt::Clock* clock_;
    bandwidth::InferencePressureState* pressure_;
    rt::Guarded<rt::Clock::time_point> deadline_;
};

}  // namespace corvane::gateway
