// Reading a directory, and where a file is, through a descriptor already
// open: what walks of folders others can write build on, so that what they
// read is what they opened, not what a path names by then.
//
// Blocking: file I/O.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "base/io_error.h"

namespace corvane::fs {

// The entry names of the directory open at `dir_fd`, "." and ".." left out,
// in the order the file system gives them. The descriptor stays open and is
// read from its first entry; an error stopping the listing midway fails the
// call, so a partial listing never passes for the directory's contents.
std::expected<std::vector<std::string>, IoError> directory_entry_names_at(int dir_fd);

// One entry of a directory listing with what the listing itself tells of it:
// its own type (DT_* of <dirent.h>; DT_UNKNOWN where the file system does not
// say, so the caller has to look) and its inode number.
struct DirectoryEntry {
    std::string name;
    unsigned char type = 0;
    ino_t inode = 0;
};

// The entries of the directory open at `dir_fd`, as directory_entry_names_at,
// with the type and inode each came with: a walk that needs to know only
// which entries are directories or links then costs no stat per entry.
std::expected<std::vector<DirectoryEntry>, IoError> directory_entries_at(int dir_fd);

// Blocking: the target text of the symbolic link `name` in the directory
// open at `dir_fd` (AT_FDCWD for a path), or the errno of its failure.
std::expected<std::string, int> link_target_at(int dir_fd, const char* name);

// Where an open file or directory really is, as the kernel tracks it
// (/proc/self/fd), whatever path it was opened by.
std::expected<std::string, IoError> descriptor_path(int fd);

}  // namespace corvane::fs
