/*
 * Builds the transfer error values through named factories and renders them as text. Kinds with a
 * fixed sentence store no text; the others print the stored text as it is or behind a prefix, so a
 * caller must not put that prefix into the text it passes. AllSourcesFailed holds further errors,
 * and its rendering calls to_string on each of them.
 */
#include "modules/staging/peer/transfer_error.h"

#include <fmt/format.h>

#include "modules/staging/stage_operation.h"

namespace corvane::staging {

std::string ChunkedDownloadError::to_string() const {
    switch (kind_) {
        case Kind::GrantRejected: return std::string(kGrantRejected);
        case Kind::RangeIgnored: return std::string(kRangeIgnored);
        case Kind::Cancelled: return std::string(kTransferCancelled);
        case Kind::Failed: break;
    }
    return text_;
}

StagingTransferError StagingTransferError::invalid_source(std::string text) {
    return StagingTransferError(Kind::InvalidSource, std::move(text));
}
StagingTransferError StagingTransferError::io(std::string text) {
    return StagingTransferError(Kind::Io, std::move(text));
}
StagingTransferError StagingTransferError::client(std::string text) {
    return StagingTransferError(Kind::Client, std::move(text));
}
StagingTransferError StagingTransferError::origin(std::string text) {
    return StagingTransferError(Kind::Origin, std::move(text));
}
StagingTransferError StagingTransferError::origin_unavailable() {
    return StagingTransferError(Kind::OriginUnavailable, {});
}
StagingTransferError StagingTransferError::source(std::string text) {
    return StagingTransferError(Kind::Source, std::move(text));
}
StagingTransferError StagingTransferError::source(const ChunkedDownloadError& error) {
    // Only the rendering survives: a rejected grant or a cancelled download becomes a plain Source
    // error here. A caller that treats those kinds differently has to look at the kind before
    // converting.
    return StagingTransferError(Kind::Source, error.to_string());
}
StagingTransferError StagingTransferError::integrity(std::string text) {
    return StagingTransferError(Kind::Integrity, std::move(text));
}
StagingTransferError StagingTransferError::grant(std::string text) {
    return StagingTransferError(Kind::Grant, std::move(text));
}
StagingTransferError StagingTransferError::admission(std::string text) {
    return StagingTransferError(Kind::Admission, std::move(text));
}
StagingTransferError StagingTransferError::cancelled() { return StagingTransferError(Kind::Cancelled, {}); }
StagingTransferError StagingTransferError::hash_task(std::string text) {
    return StagingTransferError(Kind::HashTask, std::move(text));
}
StagingTransferError StagingTransferError::all_sources_failed(std::string file, std::vector<SourceFailure> failures) {
    // The file's path takes the text slot, and the failures keep the order given, which is also
    // the order they are printed in.
    StagingTransferError e(Kind::AllSourcesFailed, std::move(file));
    e.failures_ = std::move(failures);
    return e;
}

std::string StagingTransferError::to_string() const {
    switch (kind_) {
        case Kind::Client: return fmt::format("build peer transfer client: {}", text_);
        case Kind::OriginUnavailable: return std::string(kOriginUnavailable);
        case Kind::Cancelled: return std::string(kTransferCancelled);
        case Kind::HashTask: return fmt::format("hash task failed: {}", text_);
        case Kind::AllSourcesFailed: {
            std::string list;
            // For a.bin with an origin failure "x" and a peer integrity failure "y" the result is
            // "all assigned sources failed for a.bin (origin: x; peer integrity check: y)". With
            // no failures the brackets stay empty.
            for (const auto& f : failures_) {
                if (!list.empty()) list += "; ";
                list += f.label;
                if (f.integrity) list += " integrity check";
                list += ": ";
                list += f.error.to_string();
            }
            return fmt::format("all assigned sources failed for {} ({})", text_, list);
        }
        case Kind::InvalidSource:
        case Kind::Io:
        case Kind::Origin:
        case Kind::Source:
        case Kind::Integrity:
        case Kind::Grant:
        case Kind::Admission: break;
    }
    return text_;
}

bool operator==(const StagingTransferError& a, const StagingTransferError& b) {
    // The failures are compared in order, so the same failures tried in another order are unequal.
    // Comparing them calls this operator again for each nested error.
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.failures_ == b.failures_;
}

}  // namespace corvane::staging
