// The errors of moving model files into the staging area: one HTTP download
// (ChunkedDownloadError) and one planned file fetched from its assigned
// sources (StagingTransferError). Their renderings reach the controller as
// the failed stage's text, so the wording is part of the interface. Values,
// never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::staging {

inline constexpr std::string_view kGrantRejected = "peer transfer grant rejected";
inline constexpr std::string_view kRangeIgnored = "source ignored the requested byte range";
inline constexpr std::string_view kOriginUnavailable = "shared origin is unavailable";

class ChunkedDownloadError {
public:
    enum class Kind : std::uint8_t { GrantRejected, RangeIgnored, Cancelled, Failed };

    static ChunkedDownloadError grant_rejected() { return ChunkedDownloadError(Kind::GrantRejected, {}); }
    static ChunkedDownloadError range_ignored() { return ChunkedDownloadError(Kind::RangeIgnored, {}); }
    static ChunkedDownloadError cancelled() { return ChunkedDownloadError(Kind::Cancelled, {}); }
    static ChunkedDownloadError failed(std::string text) { return ChunkedDownloadError(Kind::Failed, std::move(text)); }

    Kind kind() const { return kind_; }
    // Failed's own text; empty for the other kinds.
    const std::string& text() const { return text_; }
    std::string to_string() const;

    friend bool operator==(const ChunkedDownloadError&, const ChunkedDownloadError&) = default;

private:
    ChunkedDownloadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

struct SourceFailure;

class StagingTransferError {
public:
    // Declaration order is the controller-visible order of the kinds.
    enum class Kind : std::uint8_t {
        InvalidSource,
        Io,
        Client,
        Origin,
        OriginUnavailable,
        Source,
        Integrity,
        Grant,
        Admission,
        Cancelled,
        HashTask,
        AllSourcesFailed,
    };

    static StagingTransferError invalid_source(std::string text);
    static StagingTransferError io(std::string text);
    // `text`: the HTTP client's own failure; rendered "build peer transfer client: {}".
    static StagingTransferError client(std::string text);
    // `text`: the shared-origin error's own rendering.
    static StagingTransferError origin(std::string text);
    static StagingTransferError origin_unavailable();
    static StagingTransferError source(std::string text);
    static StagingTransferError source(const ChunkedDownloadError& error);
    static StagingTransferError integrity(std::string text);
    static StagingTransferError grant(std::string text);
    static StagingTransferError admission(std::string text);
    static StagingTransferError cancelled();
    // `text`: why the task failed; rendered "hash task failed: {}".
    static StagingTransferError hash_task(std::string text);
    static StagingTransferError all_sources_failed(std::string file, std::vector<SourceFailure> failures);

    Kind kind() const { return kind_; }
    // The payload text (the relative path for AllSourcesFailed); empty for
    // kinds without one.
    const std::string& text() const { return text_; }
    const std::vector<SourceFailure>& failures() const { return failures_; }
    std::string to_string() const;

    friend bool operator==(const StagingTransferError&, const StagingTransferError&);

private:
    StagingTransferError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::vector<SourceFailure> failures_;
};

// One failed source attempt, in the order the sources were tried.
struct SourceFailure {
    // "origin", "peer" or "upstream".
    std::string label;
    StagingTransferError error;
    // The transfer completed but the size or digest check (or hashing) failed.
    bool integrity = false;

    friend bool operator==(const SourceFailure&, const SourceFailure&) = default;
};

}  // namespace corvane::staging
