// The error of all handover code.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace corvane::handover {

class HandoverError {
public:
    enum class Kind { State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding, Systemd, SystemdIo };

    static HandoverError state(std::string text) { return {Kind::State, std::move(text)}; }
    static HandoverError operator_aborted() {
        return {Kind::OperatorAborted, "worker handover was aborted by the operator"};
    }
    // A handover wait that ran out; `last_state` is the state the record was
    // last seen in, `advice` what the operator can do about it.
    static HandoverError timeout(std::chrono::seconds window, std::string_view awaited, std::string_view generation,
                                 std::string_view last_state, std::string_view advice) {
        std::string text = "timed out after " + std::to_string(window.count()) + "s waiting for ";
        text.append(awaited).append(" in handover generation ").append(generation);
        text.append(" (last state: ").append(last_state).append("); ").append(advice);
        return {Kind::Timeout, std::move(text)};
    }
    static HandoverError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
    // "<context>: <cause>"
    static HandoverError record_io(std::string_view context, const IoError& cause) {
        return {Kind::RecordIo, std::string(context) + ": " + cause.text()};
    }
    static HandoverError record_encoding(std::string_view context, const std::string& cause) {
        return {Kind::RecordEncoding, std::string(context) + ": " + cause};
    }
    static HandoverError systemd(std::string text) { return {Kind::Systemd, std::move(text)}; }
    static HandoverError systemd_io(std::string_view context, const IoError& cause) {
        return {Kind::SystemdIo, std::string(context) + ": " + cause.text()};
    }

    Kind kind() const { return kind_; }
    const std::string& to_string() const { return text_; }

private:
    HandoverError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace corvane::handover
