// The update marker: which self-update is on probation, its recent starts,
// and whether it was rolled back. One JSON file in the state directory,
// replaced atomically on every write.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace corvane::handover {

inline constexpr std::string_view kStateDir = "/var/lib/corvane";
inline constexpr std::string_view kUpdateMarkerFile = "workerd-update.json";
inline constexpr std::string_view kMarkerFresh = "fresh";
inline constexpr std::string_view kMarkerStable = "stable";
inline constexpr std::string_view kMarkerRolledBack = "rolled_back";

struct UpdateMarker {
    // "fresh", "stable", "rolled_back", or any text an older or newer build
    // wrote (kept as it is).
    std::string state;
    std::string version;
    std::uint64_t updated_at_ms = 0;
    std::vector<std::uint64_t> boots;
    bool rolled_back = false;
    std::optional<std::string> rollback_reason;
    friend bool operator==(const UpdateMarker&, const UpdateMarker&) = default;
};

// `state`, `version` and `updated_at_ms` required; the rest may be absent;
// unknown keys skipped.
std::expected<UpdateMarker, std::string> decode_update_marker(std::string_view text);
// Two-space indentation, keys in their fixed order.
std::string encode_update_marker(const UpdateMarker& marker);

std::filesystem::path update_marker_path(const std::filesystem::path& state_dir = kStateDir);

// None when the file is missing, unreadable, not a regular file or does not
// decode. Blocking: file I/O.
std::optional<UpdateMarker> update_marker_read(const std::filesystem::path& path);

// Staged as ".workerd-update.json.{pid}.{n}.tmp" (n counts this process's
// writes), created exclusively and never through a link, flushed, renamed
// over the marker, parent directory flushed. Blocking: file I/O.
std::expected<void, IoError> update_marker_write(const std::filesystem::path& path, const UpdateMarker& marker);

// After a failed or aborted handover: marks an existing marker rolled back;
// a write failure is logged. Blocking: file I/O.
void update_marker_mark_rolled_back(const std::filesystem::path& path, std::string_view reason);

// The target of `exe_link` ("/proc/self/exe"), without a trailing
// " (deleted)". Blocking: reads a link.
std::expected<std::filesystem::path, std::string> current_executable_path(
    const std::filesystem::path& exe_link = "/proc/self/exe");

// The executable path with its extension replaced by "bak" (".bak" appended
// when it has none).
std::filesystem::path rollback_backup_path(const std::filesystem::path& executable);

// Renames the rollback copy over the executable and flushes the directory.
// Blocking: file I/O.
std::expected<void, std::string> rollback_backup_restore(const std::filesystem::path& executable);

}  // namespace corvane::handover
