// The three ways a staging command fails. The category travels with the value
// for the error reports; the controller's response carries only the text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "framework/error_report.h"
#include "framework/module.h"

namespace corvane::staging {

class StagingCommandError {
public:
    enum class Kind { InvalidRequest, Failure };

    static StagingCommandError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text), {}}; }
    static StagingCommandError failure(std::string text) { return {Kind::Failure, std::move(text), {}}; }
    static StagingCommandError failure(std::string text, std::optional<ErrorCategory> category) {
        return {Kind::Failure, std::move(text), category};
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::optional<ErrorCategory>& category() const { return category_; }

private:
    StagingCommandError(Kind kind, std::string text, std::optional<ErrorCategory> category)
        : kind_(kind), text_(std::move(text)), category_(category) {}
    Kind kind_;
    std::string text_;
    std::optional<ErrorCategory> category_;
};

// An invalid request is a bad payload, every failure a failed command.
inline ModuleError staging_module_error(const StagingCommandError& error) {
    return error.kind() == StagingCommandError::Kind::InvalidRequest ? ModuleError::bad_payload(error.text())
                                                                     : ModuleError::failed(error.text());
}

}  // namespace corvane::staging
