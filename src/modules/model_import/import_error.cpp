/*
 * Builds the import errors whose text or failure class has to be worked out, and turns a finished
 * error into the module error that leaves the module. The constructor keeps a class it is handed
 * and otherwise derives one from the kind, so the named factories pass a class only when they wrap
 * another error.
 */
#include "modules/model_import/import_error.h"

#include <fmt/format.h>

namespace corvane::model_import {

ModelImportError::ModelImportError(Kind kind, std::string text, std::optional<std::uint8_t> failure_class)
    : kind_(kind), text_(std::move(text)), class_(failure_class) {
    if (failure_class) return;
    switch (kind) {
    case Kind::Filesystem:
        class_ = 10;
        break;
    case Kind::SourceChanged:
        class_ = 8;
        break;
    case Kind::JobFailed:
    case Kind::Unavailable:
        class_ = 0;
        break;
    // The remaining kinds stay without a class. For Command and Copy this means that the wrapped
    // error alone decides.
    default:
        break;
    }
}

ModelImportError ModelImportError::job_failed(std::string_view what, std::string_view cause) {
    return {Kind::JobFailed, fmt::format("{}: {}", what, cause)};
}

ModelImportError ModelImportError::result_not_serialisable(std::string_view cause) {
    return {Kind::ResultNotSerialisable, fmt::format("cannot serialize model import result: {}", cause)};
}

ModelImportError ModelImportError::command(ModuleError error) {
    // A module error without a class stays without one here, because the constructor derives
    // nothing for Command.
    return {Kind::Command, error.text(), error.failure_class()};
}

ModelImportError ModelImportError::copy(weights::CopyError error) {
    // By the copy error's kind in its declaration order; kinds added later
    // are disk failures until said otherwise.
    std::optional<std::uint8_t> failure_class;
    switch (error.kind()) {
    case weights::CopyError::Kind::Message:
    case weights::CopyError::Kind::MarkerSerialization:
    case weights::CopyError::Kind::OtherMessage:
    case weights::CopyError::Kind::Cancelled:
        break;
    case weights::CopyError::Kind::StorageMessage:
    case weights::CopyError::Kind::StepFailure:
        failure_class = 10;
        break;
    case weights::CopyError::Kind::TransferMessage:
        failure_class = 8;
        break;
    case weights::CopyError::Kind::TaskFailure:
        failure_class = 0;
        break;
    default:
        failure_class = 10;
        break;
    }
    ModelImportError out{Kind::Copy, error.display()};
    // Set after construction, so a cancelled or plain message copy error ends with no class.
    out.class_ = failure_class;
    return out;
}

ModuleError ModelImportError::to_module_error() const {
    // This tests whether a class is present, not its value: class 0 of JobFailed still travels as
    // a class.
    if (class_) return ModuleError::failed_with_class(text_, *class_);
    return ModuleError::failed(text_);
}

}  // namespace corvane::model_import
