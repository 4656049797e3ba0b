/*
 * Writes files so that a failure leaves no half-written result under the final name, and reads
 * them whole or up to a limit. atomic_write fills a staged file, flushes it and renames it over
 * the target; write_new_file instead claims an unused name directly and unlinks it if a later step
 * fails. Both share the retrying write and fsync helpers and can report the failed step through an
 * optional pointer in their options. The bounded readers answer with an empty optional instead of
 * an error, so their callers cannot tell a missing file from one that is too large.
 */
#include "fs/file_io.h"

#include <dirent.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane::fs {

namespace {

// O_EXCL ensures the file is a new one, not something already at that path. If the name is taken
// and `replace_stale` is set, the entry is unlinked and creation tried once more; a second EEXIST
// means somebody else is using the name, and is returned.
std::expected<UniqueFd, IoError> create_staged(const std::string& staged, mode_t mode, bool replace_stale) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EEXIST || attempt == 1 || !replace_stale)
            return std::unexpected(IoError::last_os_error(fmt::format("create {}", staged)));
        // Left by a crash mid-write: writers of one file are serialised by
        // their callers, so the stale sibling is nobody's work in progress.
        // unlink removes a planted symlink itself, never its target.
        if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(IoError::last_os_error(fmt::format("remove stale {}", staged)));
    }
    return std::unexpected(IoError::other("unreachable"));
}

}  // namespace

// write may accept less than it was given: if it takes 4 of 10 bytes, the next call starts at the
// fifth with 6 left. After an error the bytes already accepted stay in the file, so callers have
// to discard it. Empty data succeeds without a call.
std::expected<void, IoError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        // No progress on a non-empty buffer would otherwise repeat forever.
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> fsync_retry(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
    return {};
}

// The order of steps carries the guarantee. The content is flushed before the rename, or a crash
// could leave the target's name on incomplete data; the parent is flushed after it, so that the
// rename itself lasts. Until the rename, the target keeps its old content.
std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view content,
                                          const AtomicWriteOptions& options) {
    // Written on failure alone, so the caller's variable keeps its earlier value when the call
    // succeeds.
    auto failed = [&](AtomicWriteStep step) {
        if (options.failed_step != nullptr) *options.failed_step = step;
    };
    const auto parent = target.parent_path();
    if (options.create_parent && !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            failed(AtomicWriteStep::CreateParent);
            return std::unexpected(IoError::from_errno(ec.value(), fmt::format("create {}", parent.string())));
        }
    }
    // The staged file must be on the target's file system, because rename does not cross from one
    // to another. The suffix form puts it beside the target; a caller giving `staged_path` has to
    // see to this itself.
    const std::string staged =
        options.staged_path ? options.staged_path->string() : target.string() + std::string(options.staged_suffix);
    auto fd = create_staged(staged, options.mode, options.replace_stale_staged);
    if (!fd) {
        failed(AtomicWriteStep::Stage);
        return std::unexpected(fd.error());
    }
    // For failures up to and including the rename, while the staged file still exists. The error
    // is passed in ready-made, so errno has been read before the cleanup calls can change it.
    auto fail = [&](AtomicWriteStep step, IoError e) -> std::expected<void, IoError> {
        failed(step);
        fd->reset();
        ::unlink(staged.c_str());
        return std::unexpected(std::move(e));
    };
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(fd->get(), options.mode) != 0)
        return fail(AtomicWriteStep::Secure, IoError::last_os_error(fmt::format("chmod {}", staged)));
    if (auto w = write_all(fd->get(), content); !w)
        return fail(AtomicWriteStep::Write, w.error().with_context(fmt::format("write {}", staged)));
    if (auto s = fsync_retry(fd->get()); !s)
        return fail(AtomicWriteStep::Flush, s.error().with_context(fmt::format("sync {}", staged)));
    fd->reset();
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return fail(AtomicWriteStep::Rename,
                    IoError::last_os_error(fmt::format("rename {} to {}", staged, target.string())));
    // The target already holds the new content here, so nothing is undone: an error from this step
    // means that the replacement may not survive a crash, not that it did not happen. Without
    // `require_parent_sync` such a failure is ignored.
    if (auto d = sync_parent_dir(target); !d && options.require_parent_sync) {
        failed(AtomicWriteStep::FlushParent);
        return std::unexpected(d.error());
    }
    return {};
}

// Unlike atomic_write, the file is visible under its final name while it is being written, but an
// existing file is not replaced.
std::expected<std::filesystem::path, IoError> write_new_file(const std::filesystem::path& dir,
                                                             const std::function<std::string(unsigned)>& name_for,
                                                             std::string_view content, const NewFileOptions& options) {
    auto failed = [&](NewFileStep step, IoError e) -> std::expected<std::filesystem::path, IoError> {
        if (options.failed_step != nullptr) *options.failed_step = step;
        return std::unexpected(std::move(e));
    };
    // Creating and cleaning up both go through this one descriptor, so they act on the same
    // directory even if its path is renamed meanwhile.
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid())
        return failed(NewFileStep::OpenDirectory, IoError::last_os_error(fmt::format("open {}", dir.string())));
    UniqueFd fd;
    std::string name;
    // `name_for` gets 0, 1, 2 and so on. If its first two names are taken, the third is used,
    // provided `attempts` is at least 3. Just EEXIST moves on to the next name; another error ends
    // the call.
    for (unsigned attempt = 0; attempt < options.attempts && !fd.valid(); ++attempt) {
        name = name_for(attempt);
        int opened = -1;
        do {
            opened = ::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              options.mode);
        } while (opened < 0 && errno == EINTR);
        if (opened >= 0) {
            fd.reset(opened);
        } else if (errno != EEXIST) {
            return failed(NewFileStep::Create, IoError::last_os_error(fmt::format("create {}", (dir / name).string())));
        }
    }
    // Each permitted name was taken, and the error shows the last one tried. With `attempts` at 0
    // no name was asked for, and the result is EEXIST as well.
    if (!fd.valid())
        return failed(NewFileStep::Create,
                      IoError::from_errno(EEXIST, fmt::format("create {}", (dir / name).string())));
    const auto path = dir / name;
    // Used once the file exists and is this call's own. Failures before that go to `failed`
    // directly, as there is nothing to unlink.
    auto fail = [&](NewFileStep step, IoError e) {
        fd.reset();
        ::unlinkat(dir_fd.get(), name.c_str(), 0);
        return failed(step, std::move(e));
    };
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(fd.get(), options.mode) != 0)
        return fail(NewFileStep::Secure, IoError::last_os_error(fmt::format("chmod {}", path.string())));
    if (auto w = write_all(fd.get(), content); !w)
        return fail(NewFileStep::Write, w.error().with_context(fmt::format("write {}", path.string())));
    // This covers the file's content and not its directory entry; making the name durable takes a
    // sync_directory on `dir`.
    if (options.flush) {
        if (auto s = fsync_retry(fd.get()); !s)
            return fail(NewFileStep::Flush, s.error().with_context(fmt::format("sync {}", path.string())));
    }
    // Some file systems report a delayed write error only at close, so the result is checked.
    // Ownership is released first to avoid a second close. EINTR is accepted because Linux has
    // freed the descriptor by then, and closing again could hit a reused number.
    if (::close(fd.release()) != 0 && errno != EINTR)
        return fail(NewFileStep::Write, IoError::last_os_error(fmt::format("close {}", path.string())));
    return path;
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error(fmt::format("open {}", path.string())));
    if (auto s = fsync_retry(fd.get()); !s)
        return std::unexpected(s.error().with_context(fmt::format("sync {}", path.string())));
    return {};
}

std::expected<void, IoError> sync_parent_dir(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    // A bare name such as "file" has an empty parent path, which stands for the current directory
    // and cannot be opened as it is.
    if (parent.empty()) parent = ".";
    return sync_directory(parent);
}

// Reads from the descriptor's current offset to the end, with no size limit. A read error discards
// what was collected so far.
std::expected<std::string, IoError> read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    return read_fd(fd.get());
}

namespace {

// The type is checked on the open descriptor, not on the path, so the file examined is the file
// read.
std::optional<std::string> read_open_regular_file_at_most(const UniqueFd& fd, std::size_t max_bytes) {
    if (!fd.valid()) return std::nullopt;
    auto st = fstat_fd(fd.get());
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    // Rejects a file known to be too large before reading it. A reported size of 0 proves nothing,
    // as /proc files show, so the loop below decides.
    if (st->st_size > 0 && static_cast<std::uint64_t>(st->st_size) > max_bytes) return std::nullopt;
    std::string out;
    char buf[65536];
    // The size seen by fstat is only a hint: the file may grow while read.
    while (out.size() <= max_bytes) {
        // With a limit of 10, a 10-byte file passes the loop test again and this read then returns
        // 0, which proves the end. An 11th byte ends the loop instead, and the file is refused,
        // not cut short. The buffer can exceed the limit by at most one read.
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_regular_file_at_most(const std::filesystem::path& path, std::size_t max_bytes) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the regular-file
    // check could reject it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return read_open_regular_file_at_most(fd, max_bytes);
}

std::optional<std::string> read_regular_file_no_follow_at_most(const std::filesystem::path& path,
                                                               std::size_t max_bytes) {
    // O_NOFOLLOW refuses a link at the last component; links among the parent directories are
    // still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    return read_open_regular_file_at_most(fd, max_bytes);
}

// A blocking request interrupted by a signal is started again. With LOCK_NB, a lock held elsewhere
// comes back at once as an error.
std::expected<void, IoError> flock_retry(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
    return {};
}

std::expected<struct stat, IoError> fstat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    return st;
}

bool owned_by_root_or_euid(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

std::expected<std::string, IoError> canonical_path_blocking(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which has to be freed here. A path that
    // does not exist fails.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(IoError::last_os_error());
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::optional<std::vector<std::string>> directory_entry_names(const std::filesystem::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    // An empty optional means the directory could not be opened; an empty directory gives an empty
    // list.
    if (listing == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

}  // namespace corvane::fs
