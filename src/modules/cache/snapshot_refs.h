// Whether a blob of a hub repository is still linked from one of its
// snapshots: removing a snapshot entry that links into "blobs" frees the
// weights only when no other entry points at the same blob.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::cache {

inline constexpr std::size_t kSnapshotRefsMaxDepth = 16;

// Whether `inner` lies below `outer`, compared by components (both taken as
// written, normally canonical); a path is not inside itself. Pure.
bool path_strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Searches `directory` (normally <repository>/snapshots) for a symbolic link
// whose target, followed to the end, is `blob` (a canonical path). Links that
// do not resolve are passed over; subdirectories are searched to at most
// kSnapshotRefsMaxDepth levels below the start ("snapshot tree exceeds the
// maximum depth of 16" beyond). A missing directory references nothing; one
// that cannot be listed fails with "cannot inspect snapshot references: {}",
// an entry that cannot be read with "cannot inspect snapshot reference: {}".
// Blocking: file I/O.
std::expected<bool, std::string> blob_referenced_by_snapshots(const std::filesystem::path& directory,
                                                              const std::filesystem::path& blob, std::size_t depth = 0);

}  // namespace corvane::cache
