// The progress handle one download gets for one file: it reports the file's
// bytes under one source name to the stage's transfer progress, and passes on
// the stage operation's cancellation and admission. Either may be absent (a
// fetch outside a stage, a test): reporting then does nothing, nothing is
// cancelled and no permit is needed.
//
// Safe from any thread: part workers and the prefix-hash task report through
// the same sink. TransferProgress and StageOperation do their own locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "modules/staging/stage_operation.h"
#include "modules/staging/transfer_progress.h"

namespace corvane::staging {

class FileProgressSink {
public:
    // `expected_size` caps what set_resumed records, as the plan promises no
    // more than that for this file.
    FileProgressSink(std::shared_ptr<TransferProgress> progress, std::shared_ptr<StageOperation> operation,
                     std::string path, std::string source, std::optional<std::uint64_t> expected_size = std::nullopt);

    // n bytes arrived from the sink's source.
    void add_bytes(std::uint64_t n) const;
    // The file's bytes done become min(n, the expected size), all under
    // "resumed"; 0 clears them.
    void set_resumed(std::uint64_t n) const;
    void mark_verifying_now() const;
    // Under the once-a-second rule.
    void mark_verifying() const;
    bool is_cancelled() const;
    // A permit, or the refusal text; none at all without an operation.
    std::optional<std::expected<TransferPermit, std::string>> enter_transfer() const;

    // The operation's cancelled flag for readers that poll it off the async
    // threads; null without an operation.
    std::shared_ptr<const std::atomic<bool>> cancel_flag() const;

    const std::string& path() const { return path_; }
    const std::string& source() const { return source_; }

private:
    std::shared_ptr<TransferProgress> progress_;
    std::shared_ptr<StageOperation> operation_;
    std::string path_;
    std::string source_;
    std::optional<std::uint64_t> expected_size_;
};

}  // namespace corvane::staging
