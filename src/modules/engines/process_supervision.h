// What every part of the process engine runtime shares: its error type and
// the seams that let tests run real children on an injected clock and read
// process facts from a /proc of their own.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "rt/clock.h"

namespace corvane::engines {

class ProcessRuntimeError {
public:
    enum class Kind : std::uint8_t { Io, Other, Spawn };

    static ProcessRuntimeError io(std::string message) { return ProcessRuntimeError(Kind::Io, std::move(message)); }
    static ProcessRuntimeError other(std::string message) {
        return ProcessRuntimeError(Kind::Other, std::move(message));
    }
    // `cause` is the system's text for the errno of the refused spawn.
    static ProcessRuntimeError spawn(std::string cause) {
        return ProcessRuntimeError(Kind::Spawn, "spawn engine process: " + cause);
    }

    Kind kind() const { return kind_; }
    // The message, or "spawn engine process: {}" for a spawn failure.
    const std::string& text() const { return text_; }

private:
    ProcessRuntimeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

struct ProcessSupervision {
    // Readiness polls, exit-watcher ticks, the stop wait and the reap's pause.
    rt::Clock* clock = &rt::system_clock();
    // Where process start times and process groups are read.
    std::filesystem::path proc_root = "/proc";
};

}  // namespace corvane::engines
