// The GGUF model files of one snapshot folder, as launch and the inventory
// see them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::weights {

// Appends the relative path ("/"-separated, `prefix` first when it is not
// empty) of every file below `directory` whose lower-cased name ends with
// ".gguf" and does not begin with "mmproj" (projector files are not model
// files), in listing order, depth first. Directories are judged by following
// links, so a snapshot of links into blobs lists; each directory (by device
// and inode) is read once per call, so a link to an ancestor cannot recurse
// forever. Directories more than 64 levels below `directory` are not read.
// Unreadable directories and entries whose metadata cannot be read (dangling
// links) add nothing.
// Blocking: reads the directory tree.
void gguf_files_walk(const std::filesystem::path& directory, std::string_view prefix, std::vector<std::string>& out);
// The same walk from an empty prefix.
// Blocking: reads the directory tree.
std::vector<std::string> gguf_files_walk(const std::filesystem::path& directory);

}  // namespace corvane::weights
