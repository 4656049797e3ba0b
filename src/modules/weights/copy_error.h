// The error of weights verification, file hashing and the verification
// marker writer; the stage, snapshot listing and private import steps report
// their own failures in the same type.
//
// Each kind has a fixed display and at most one error category; the category
// depends on the kind alone, never on the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "framework/error_report.h"

namespace corvane::weights {

using corvane::ErrorCategory;

inline constexpr std::string_view kTransferCancelled = "Model transfer cancelled by the operator";

class CopyError {
public:
    enum class Kind {
        Message,              // the text; no category
        StorageMessage,       // the text; storage.disk
        TransferMessage,      // the text; model.transfer
        StepFailure,          // "{label}: {system error}"; storage.disk
        MarkerSerialization,  // "serialize manifest verification marker: {}"; no category
        OtherMessage,         // the text; no category
        Cancelled,            // kTransferCancelled; no category
        TaskFailure,          // "verification task panicked: {}"; unhandled
    };

    static CopyError message(std::string text) { return {Kind::Message, std::move(text)}; }
    static CopyError storage_message(std::string text) { return {Kind::StorageMessage, std::move(text)}; }
    static CopyError transfer_message(std::string text) { return {Kind::TransferMessage, std::move(text)}; }
    static CopyError step_failure(std::string label, IoError cause) {
        return {Kind::StepFailure, std::move(label), std::move(cause)};
    }
    static CopyError marker_serialization(std::string writer_error) {
        return {Kind::MarkerSerialization, std::move(writer_error)};
    }
    static CopyError other_message(std::string text) { return {Kind::OtherMessage, std::move(text)}; }
    static CopyError cancelled() { return {Kind::Cancelled, {}}; }
    // The failure of the blocking task that ran the work (it panicked or was
    // cancelled), in its own words.
    static CopyError task_failure(std::string failure) { return {Kind::TaskFailure, std::move(failure)}; }

    Kind kind() const { return kind_; }
    // The message text, the step label, the writer's or the task's failure.
    const std::string& detail() const { return detail_; }
    // The system error of a step failure.
    const std::optional<IoError>& cause() const { return cause_; }
    std::string display() const;

private:
    CopyError(Kind kind, std::string detail, std::optional<IoError> cause = std::nullopt)
        : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string detail_;
    std::optional<IoError> cause_;
};

std::optional<ErrorCategory> copy_error_category(const CopyError& error);

}  // namespace corvane::weights
