// Durable file operations shared by every writer of state, marker and
// credential files.
//
// Blocking: every function here but owned_by_root_or_euid does file I/O or
// waits for a lock, so the names carry no `_blocking` suffix: call them from
// blocking code only.
//
// atomic_write: the content goes to a staged sibling created exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW) with its final mode from the start, is flushed,
// renamed over the target, and the directory is flushed. A reader sees the old
// file or the new one, never a mixture; the staged file is removed on any
// failure. A stale staged file left by a crash is replaced, unless the caller
// names its own staged files and takes another name when one is taken.
//
// write_new_file: a file that must not exist before (one run's job or
// program) in a directory others may write: created exclusively without
// following links, inside the directory opened once by descriptor, with its
// mode set on the descriptor; a taken name moves on to the next one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "fs/fd.h"

namespace corvane::fs {

// The step of atomic_write that failed, for callers that report each step in
// their own words: creating the staged file, setting its mode, writing it,
// flushing it, renaming it over the target, flushing the directory.
enum class AtomicWriteStep { CreateParent, Stage, Secure, Write, Flush, Rename, FlushParent };

struct AtomicWriteOptions {
    mode_t mode = 0600;
    // Appended to the target's name for the staged sibling...
    std::string_view staged_suffix = ".tmp";
    // ...unless a staged path of the caller's choosing is given.
    std::optional<std::filesystem::path> staged_path = std::nullopt;
    bool create_parent = true;
    // Whether a failure to flush the directory after the rename is an error.
    bool require_parent_sync = true;
    // Set to the failed step when the write fails.
    AtomicWriteStep* failed_step = nullptr;
    // Whatever is at the staged path is removed and the staging retried;
    // when false, a taken staged path fails the Stage step with EEXIST and
    // leaves that entry alone (callers whose staged names are unique per
    // write take the next name instead).
    bool replace_stale_staged = true;
};

std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view content,
                                          const AtomicWriteOptions& options = {});

// The step of write_new_file that failed: opening the directory, creating
// the file under a free name, setting its mode, writing, flushing it.
enum class NewFileStep { OpenDirectory, Create, Secure, Write, Flush };

struct NewFileOptions {
    mode_t mode = 0600;
    // How many names are tried, name_for(0) first, while each is taken.
    unsigned attempts = 64;
    // fsync the file before it is closed.
    bool flush = true;
    NewFileStep* failed_step = nullptr;
};

// Writes `content` to a new file in `dir`, named by the first of
// name_for(0), name_for(1), ... that is not taken (O_CREAT|O_EXCL|O_NOFOLLOW
// through the directory's descriptor, so a link planted at a name is a taken
// name, never followed). The file is removed again on any later failure.
// Gives `dir` joined with the name used; all names taken: EEXIST.
std::expected<std::filesystem::path, IoError> write_new_file(const std::filesystem::path& dir,
                                                             const std::function<std::string(unsigned)>& name_for,
                                                             std::string_view content,
                                                             const NewFileOptions& options = {});

// Opens a file or directory read-only and flushes it to disk.
std::expected<void, IoError> sync_directory(const std::filesystem::path& path);
// Flushes the directory holding `path`.
std::expected<void, IoError> sync_parent_dir(const std::filesystem::path& path);

// Writes all of `data`, retrying short writes and interruptions.
std::expected<void, IoError> write_all(int fd, std::string_view data);
// fsync retried while interrupted.
std::expected<void, IoError> fsync_retry(int fd);

// Reads a whole file; an error keeps its errno (ENOENT for a missing file).
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
std::expected<std::string, IoError> read_fd(int fd);
// A small file read from outside input (a ref, a marker): none when it is
// missing, unreadable, not a regular file (a FIFO does not stall the open) or
// longer than max_bytes.
std::optional<std::string> read_regular_file_at_most(const std::filesystem::path& path, std::size_t max_bytes);
// The same for a file that others may replace: a link at `path` is not
// followed (none), and type and size are checked on the descriptor read from.
std::optional<std::string> read_regular_file_no_follow_at_most(const std::filesystem::path& path,
                                                               std::size_t max_bytes);

// The path with every symbolic link followed and "." and ".." resolved
// (realpath(3)); fails when any component is missing or a link loops.
std::expected<std::string, IoError> canonical_path_blocking(const std::string& path);

// The entry names of a directory, "." and ".." left out, in the order the
// file system gives them; none when it cannot be opened.
std::optional<std::vector<std::string>> directory_entry_names(const std::filesystem::path& dir);

// flock retried while interrupted. `nonblocking` gives EWOULDBLOCK when busy.
std::expected<void, IoError> flock_retry(int fd, int operation);

// Status of an open file, from the descriptor.
std::expected<struct stat, IoError> fstat_fd(int fd);

// Owned by root or by the effective user.
bool owned_by_root_or_euid(const struct stat& st);

}  // namespace corvane::fs
