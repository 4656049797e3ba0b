// The error of one import operation: a text for the controller and, beside
// it, the failure class that travels in the module error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/module.h"
#include "modules/weights/copy_error.h"

namespace corvane::model_import {

inline constexpr std::string_view kImportCancelled = "Model folder import cancelled by the operator";

class ModelImportError {
public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        Invalid,
        Filesystem,
        SourceChanged,
        Cancelled,
        JobFailed,
        Unavailable,
        ResultNotSerialisable,
        Command,
        Copy,
    };

    static ModelImportError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
    static ModelImportError filesystem(std::string text) { return {Kind::Filesystem, std::move(text)}; }
    static ModelImportError source_changed(std::string text) { return {Kind::SourceChanged, std::move(text)}; }
    static ModelImportError cancelled() { return {Kind::Cancelled, std::string(kImportCancelled)}; }
    // "{what}: {cause}".
    static ModelImportError job_failed(std::string_view what, std::string_view cause);
    static ModelImportError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
    // "cannot serialize model import result: {}".
    static ModelImportError result_not_serialisable(std::string_view cause);
    static ModelImportError command(ModuleError error);
    static ModelImportError copy(weights::CopyError error);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // Filesystem 10, SourceChanged 8, JobFailed and Unavailable 0, Command
    // the wrapped class, Copy by the copy error's kind; none otherwise.
    std::optional<std::uint8_t> failure_class() const { return class_; }
    ModuleError to_module_error() const;

private:
    ModelImportError(Kind kind, std::string text, std::optional<std::uint8_t> failure_class = std::nullopt);
    Kind kind_;
    std::string text_;
    std::optional<std::uint8_t> class_;
};

}  // namespace corvane::model_import
