/*
 * Turns a CopyError into its display text and its error category through two independent switches
 * over the kind. A new kind needs a case in both, since otherwise it falls to the returns at the
 * end: the bare detail and no category.
 */
#include "modules/weights/copy_error.h"

#include <fmt/format.h>

namespace corvane::weights {

std::string CopyError::display() const {
    switch (kind_) {
        case Kind::Message:
        case Kind::StorageMessage:
        case Kind::TransferMessage:
        case Kind::OtherMessage: return detail_;
        // Label "open shard" with cause text "denied" gives "open shard: denied"; without a cause
        // the text ends after the colon and space.
        case Kind::StepFailure: return fmt::format("{}: {}", detail_, cause_ ? cause_->text() : std::string());
        case Kind::MarkerSerialization: return fmt::format("serialize manifest verification marker: {}", detail_);
        case Kind::Cancelled: return std::string(kTransferCancelled);
        case Kind::TaskFailure: return fmt::format("verification task panicked: {}", detail_);
    }
    return detail_;
}

std::optional<ErrorCategory> copy_error_category(const CopyError& error) {
    switch (error.kind()) {
        case CopyError::Kind::StorageMessage:
        case CopyError::Kind::StepFailure: return ErrorCategory::StorageDisk;
        case CopyError::Kind::TransferMessage: return ErrorCategory::ModelTransfer;
        case CopyError::Kind::TaskFailure: return ErrorCategory::Unhandled;
        case CopyError::Kind::Message:
        case CopyError::Kind::MarkerSerialization:
        case CopyError::Kind::OtherMessage:
        // A cancellation carries no category, unlike a task that ended abnormally.
        case CopyError::Kind::Cancelled: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace corvane::weights
