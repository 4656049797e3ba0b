// The node id kept in a file when NODE_ID is not set.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// The trimmed content of `path` when it is a regular file owned by root or
// the effective user and not blank; otherwise a fresh version-4 UUID, which
// is stored there (mode 0600, atomically, never through a symbolic link). A
// failed write is ignored: the generated id is used for this run anyway.
std::string resolve_node_id_blocking(const std::filesystem::path& path);

}  // namespace corvane
