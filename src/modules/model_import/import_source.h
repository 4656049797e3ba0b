// Access to an import source that never follows a symbolic link: a link or
// a look-alike folder planted after the preflight cannot redirect a copy, a
// hard link, a rename or a removal to something outside the probed folder.
//
// Directories are opened with RESOLVE_NO_SYMLINKS (component by component
// with O_NOFOLLOW|O_DIRECTORY where openat2 is refused), files with
// O_RDONLY|O_NOFOLLOW|O_NONBLOCK, so a FIFO never blocks the open; what is
// opened must then show the type, device and inode the preflight recorded.
//
// Every function here does file I/O; call them from the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "fs/fd.h"

namespace corvane::model_import {

// What the preflight saw at a path.
struct SourceIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

struct SourceAccessError {
    // The entry is not what the preflight saw: a link, another type, another
    // inode, or gone.
    bool changed = false;
    IoError error;
};

// "import source {} changed since the preflight; probe the folder again".
std::string source_changed_text(std::string_view relative);

// An absolute path opened as a directory without following any link on the
// way; the result must be the recorded directory.
std::expected<fs::UniqueFd, SourceAccessError> open_source_dir_blocking(const std::string& path,
                                                                        const SourceIdentity& expected);
// The same for a regular file; its size in `size`.
std::expected<fs::UniqueFd, SourceAccessError> open_source_file_blocking(const std::string& path,
                                                                         const SourceIdentity& expected,
                                                                         std::uint64_t* size = nullptr);

// The parent of an absolute path opened without following links, and the
// last component; the entry itself must be the recorded directory (looked at
// without following it).
struct SourceParent {
    fs::UniqueFd parent;
    std::string name;
};
std::expected<SourceParent, SourceAccessError> open_source_parent_blocking(const std::string& path,
                                                                           const SourceIdentity& expected_dir);

// renameat2 with RENAME_NOREPLACE; a plain rename where the file system
// refuses the flag (after checking that the target is free).
std::expected<void, IoError> rename_noreplace_blocking(int from_dir, const std::string& from_name, int to_dir,
                                                       const std::string& to_name);

// Removes `name` in `dir_fd` and, for a real directory, everything below it
// through descriptors: a link is unlinked, never followed or descended, and a
// directory on another file system than its parent (a mount point) is never
// entered: the removal fails there with EXDEV. Absent is success.
std::expected<void, IoError> remove_tree_at_blocking(int dir_fd, const std::string& name);

}  // namespace corvane::model_import
