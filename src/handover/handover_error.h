// The error of all handover code.
#pragma once

#include <string>

#include "io_error.h"

namespace corvane::handover {

class HandoverError {
public:
    enum class Kind { State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding, Systemd, SystemdIo };

    static HandoverError state(std::string text) { return {Kind::State, std::move(text)}; }
    static HandoverError operator_aborted() { return {Kind::OperatorAborted, "worker handover was aborted by the operator"}; }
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
