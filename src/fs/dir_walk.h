// Walking folders that other writers share (the shared origin's hub, a
// staging tree) by descriptor: every component is opened relative to the one
// before it with O_NOFOLLOW, so a link planted on the way never moves the
// walk elsewhere, however the path's text resolves later.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "fs/fd.h"

namespace corvane::fs {

// What to do with an entry on the way that is not a real directory.
enum class NotADirectory {
    Refuse,   // the walk fails: ELOOP for a link, ENOTDIR for anything else
    Replace,  // the entry is removed and a directory made in its place
};

// Opens `path` itself as a directory, following links on it (the caller's
// own root). Blocking.
std::expected<UniqueFd, IoError> open_directory(const std::string& path);

// Opens the directory `name` in `dir` without following a link there,
// creating it (mode 0777 before the umask) when `create` is set and it is
// missing. `name` is one component: "", "." and ".." and names holding "/"
// are refused (EINVAL). Blocking.
std::expected<UniqueFd, IoError> open_directory_at(int dir, std::string_view name, bool create,
                                                   NotADirectory other);

// Each "/"-separated component of `relative` in turn, as open_directory_at.
// An empty `relative` gives a duplicate of `dir`. Blocking.
std::expected<UniqueFd, IoError> open_directories_at(int dir, std::string_view relative, bool create,
                                                     NotADirectory other);

// Removes the entry `name` in `dir` and, for a directory, everything below
// it, never following a link; an absent entry is success. Trees deeper than
// 64 levels fail with ELOOP rather than open a descriptor per level without
// end. Blocking.
std::expected<void, IoError> remove_tree_at(int dir, std::string_view name);

// Makes the tree at `path` durable before it is renamed into place: one
// syncfs of its file system writes everything back at once, then every
// regular file and every directory of the tree is fsynced (cheap once
// clean), since syncfs reports only a write-back error no other syncfs saw.
// Walked by descriptor, links neither followed nor flushed, at most 64
// levels (ELOOP beyond). The error names the entry that failed, relative to
// `path`. Blocking.
std::expected<void, IoError> sync_tree(const std::string& path);

// Keeps a directory descriptor open a while after its owner is done with
// it: a path built by path_in_directory may still be in a blocking job that
// outlived its dropped caller, and a closed number reused for another
// directory would send that job there. The 64 most recently retired stay
// open; the oldest is closed when another comes.
void retire_directory(std::shared_ptr<const UniqueFd> dir);

// A hard link named `name` in `dir_fd` to the opened file itself, not to
// whatever its path names now: by the descriptor where the process may
// (AT_EMPTY_PATH), else through the descriptor's /proc entry. Blocking.
std::expected<void, IoError> link_opened_file_blocking(int file_fd, int dir_fd, const std::string& name);

// A hard link named `name` in `dir_fd` to the entry `name` of `from_fd`,
// made by name in one call for an entry a listing showed as a regular file,
// then looked at: linkat does not follow a link at the name, so an entry
// swapped since the listing may have been linked as it now is. The linked
// file's size when it is a regular file; otherwise what was linked is
// removed again and the call fails with ELOOP (a link) or EINVAL (anything
// else). An entry already at the destination that is not a directory is
// replaced, never written through; a directory there fails with EEXIST.
// Other failures are linkat's own (EXDEV across file systems). Blocking.
std::expected<std::uint64_t, IoError> link_listed_file_blocking(int from_fd, int dir_fd, const std::string& name);

// A path naming the open directory `dir` itself ("/proc/self/fd/N"), with
// `relative` appended when given: path-based calls made through it resolve
// inside that directory, wherever it has been moved and whatever was put at
// its old path. Valid while the descriptor stays open.
std::string path_in_directory(int dir, std::string_view relative = {});

}  // namespace corvane::fs
