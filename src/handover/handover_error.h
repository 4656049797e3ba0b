// The error of all handover code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "rt/task.h"

namespace corvane::handover {

class HandoverError {
public:
    enum class Kind { State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding, Systemd, SystemdIo };

    static HandoverError state(std::string text) { return {Kind::State, std::move(text)}; }
    static HandoverError operator_aborted() {
        return {Kind::OperatorAborted, "worker handover was aborted by the operator"};
    }
    // A handover wait that ran out; `last_state` is the state the record was
    // last seen in, `advice` what the operator can do about it. The window is
    // written with its unit ("300s", "1.5s", "250ms", "0ns").
    static HandoverError timeout(std::chrono::nanoseconds window, std::string_view awaited, std::string_view generation,
                                 std::string_view last_state, std::string_view advice) {
        std::string text = "timed out after " + duration_text(window) + " waiting for ";
        text.append(awaited).append(" in handover generation ").append(generation);
        text.append(" (last state: ").append(last_state).append("); ").append(advice);
        return {Kind::Timeout, std::move(text)};
    }
    // The largest unit that leaves a whole part above zero, the rest as
    // decimals without trailing zeros.
    static std::string duration_text(std::chrono::nanoseconds d) {
        const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
        struct Unit {
            std::uint64_t size;
            const char* suffix;
        };
        static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
        for (const auto& unit : kUnits) {
            if (ns < unit.size && unit.size != 1) continue;
            std::string out = std::to_string(ns / unit.size);
            std::uint64_t rest = ns % unit.size;
            if (rest != 0) {
                std::string digits;
                for (std::uint64_t scale = unit.size / 10; scale > 0 && rest != 0; scale /= 10) {
                    digits.push_back(static_cast<char>('0' + rest / scale));
                    rest %= scale;
                }
                out.append(".").append(digits);
            }
            return out.append(unit.suffix);
        }
        return "0ns";
    }
    static HandoverError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
    // "<context>: <cause>"
    static HandoverError record_io(std::string_view context, const IoError& cause) {
        return {Kind::RecordIo, std::string(context) + ": " + cause.text(), cause};
    }
    static HandoverError record_encoding(std::string_view context, const std::string& cause) {
        return {Kind::RecordEncoding, std::string(context) + ": " + cause};
    }
    static HandoverError systemd(std::string text) { return {Kind::Systemd, std::move(text)}; }
    static HandoverError systemd_io(std::string_view context, const IoError& cause) {
        return {Kind::SystemdIo, std::string(context) + ": " + cause.text(), cause};
    }

    Kind kind() const { return kind_; }
    const std::string& to_string() const { return text_; }
    // The operating-system error behind RecordIo and SystemdIo; null otherwise.
    const IoError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    HandoverError(Kind kind, std::string text, std::optional<IoError> cause = std::nullopt)
        : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string text_;
    std::optional<IoError> cause_;
};

// A blocking job that handed back no result (see framework/join_errors.h).
// Handover errors carry text only; the record or service-manager step simply
// did not happen.
inline HandoverError handover_error_from_join(const rt::JoinError& e) { return HandoverError::storage(e.message); }

}  // namespace corvane::handover
