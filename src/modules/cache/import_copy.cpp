/*
 * Copies files into an import staging folder so that an interrupted import can go on where it
 * stopped, and looks after that folder. prepare_import_staging keeps a staging whose sibling
 * identity file matches the wanted import and clears it otherwise; ensure_safe_import_path then
 * makes real directories for a file below a root. The copy_file_resumable overloads differ in how
 * the source is opened and the destination named, and all run copy_resumable_from. That function
 * resumes from the size of what is already there, so the identity has to be settled before files
 * are copied into a kept staging. The progress callback can cancel a copy, and each chunk is
 * charged to the caller's disk reservation.
 */
#include "modules/cache/import_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fs/dir_walk.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "modules/cache/copy_io.h"
#include "modules/cache/hub.h"

namespace corvane::cache {

namespace {

namespace stdfs = std::filesystem;

// An identity longer than this is not one of ours.
constexpr std::size_t kIdentityMaxBytes = 64 * 1024;
// Below this, starting a hashing thread costs more than it saves.
constexpr std::uint64_t kPipelinedHashMin = 8 * kCopyChunk;

// The format text is a parameter, so fmt cannot check it at compile time: it must have one "{}"
// here, for the error. The errno travels beside the text, so callers need not parse it.
ImportCopyError step_error(std::string_view form, const IoError& error) {
    return ImportCopyError::step(fmt::format(fmt::runtime(form), error.text()), error.code());
}

// Takes two "{}", the path first and the error second.
ImportCopyError step_error(std::string_view form, const std::filesystem::path& path, const IoError& error) {
    return ImportCopyError::step(fmt::format(fmt::runtime(form), path.string(), error.text()), error.code());
}

IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// The entry `name` in the folder `dir`, links not followed; nothing when
// absent.
std::expected<std::optional<struct stat>, IoError> lstat_entry_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    // There are two layers to test: an error means the entry could not be inspected, an empty
    // optional means it is absent. Callers check `!st` first and then `!*st`.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::last_os_error());
}

// The entry at `path`, links not followed; nothing when absent.
std::expected<std::optional<struct stat>, IoError> lstat_entry(const stdfs::path& path) {
    return lstat_entry_at(AT_FDCWD, path.c_str());
}

// The content of a regular file that is not a link, up to `limit` bytes.
std::optional<std::string> read_small_regular_file(const stdfs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type is then
    // checked on the opened descriptor, where it can no longer be swapped.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    fs::UniqueFd owned(fd);
    auto st = fs::fstat_fd(fd);
    // Checked before reading, so that a huge file is not loaded just to be refused.
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > limit) return std::nullopt;
    auto text = fs::read_fd(fd);
    // Checked again, since the file may have grown after fstat.
    if (!text || text->size() > limit) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::expected<bool, IoError> purge_import_stagings(const stdfs::path& repo_folder, std::uint64_t& freed_total) {
    // `repo_folder` must come without a trailing "/", or filename() is empty and the prefix
    // matches no staging of this repository. For "hub/models--a--b" the prefix is
    // ".models--a--b.crvn-import-", followed by the revision.
    const stdfs::path hub = repo_folder.parent_path();
    const std::string prefix = "." + repo_folder.filename().string() + ".crvn-import-";
    auto names = fs::directory_entry_names(hub);
    if (!names) return false;
    bool removed = false;
    for (const auto& name : *names) {
        // A revision as refs/ accepts one, so the stagings of a repository
        // whose id merely begins like this one's are not taken for its own.
        if (!name.starts_with(prefix)) continue;
        const std::string_view revision = std::string_view(name).substr(prefix.size());
        // Accepting trims its input, so comparing the result with the name also refuses digits
        // with whitespace around them. The sibling "<revision>.identity" file is no revision and
        // drops out here too.
        if (hf_ref_revision_accept(revision) != revision) continue;
        const stdfs::path staging = hub / name;
        struct stat st {};
        if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const stdfs::path mark = hub / (name + std::string(kMovedFolderMarkSuffix));
        // The staging is removed only when the mark is known to be absent. A mark that exists, or
        // one that cannot be inspected, keeps it. errno belongs to the lstat just before it, so no
        // call may come between them.
        if (::lstat(mark.c_str(), &st) == 0 || errno != ENOENT) continue;
        const std::uint64_t size = cache_dir_size_bytes(staging);
        std::error_code ec;
        stdfs::remove_all(staging, ec);
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
        // Stops at the maximum instead of wrapping: with 10 left below UINT64_MAX and a size of
        // 20, the total becomes UINT64_MAX.
        freed_total = size > UINT64_MAX - freed_total ? UINT64_MAX : freed_total + size;
        removed = true;
        // After the folder, so that an interruption leaves an identity without a folder, which
        // prepare_import_staging does not take for a resumable staging. A failed unlink is
        // ignored.
        if (auto identity = staging_identity_path(staging)) ::unlink(identity->c_str());
    }
    // One flush of the hub after the loop instead of one for each staging. Its failure does not
    // change the result.
    if (removed) (void)fs::sync_directory(hub);
    return removed;
}

std::expected<stdfs::path, ImportCopyError> staging_identity_path(const stdfs::path& dir) {
    // "hub/.x/" and "hub/.x" both give "hub/.x.identity". The file lies beside the staging, not in
    // it, so it does not mix with the staged files.
    const stdfs::path base = dir.has_filename() ? dir : dir.parent_path();
    const std::string name = base.filename().string();
    if (!text::is_valid_utf8(name))
        return std::unexpected(ImportCopyError::message("import staging name is not valid UTF-8"));
    return base.parent_path() / (name + ".identity");
}

std::expected<void, ImportCopyError> remove_stale_import_entry(const stdfs::path& path) {
    auto st = lstat_entry(path);
    if (!st) return std::unexpected(step_error("inspect stale import entry: {}", st.error()));
    if (!*st) return {};
    std::error_code ec;
    // lstat was used, so a link to a directory does not come this way: it is unlinked below and
    // its target stays untouched.
    if (S_ISDIR((*st)->st_mode)) {
        stdfs::remove_all(path, ec);
        if (ec) return std::unexpected(step_error("remove stale directory: {}", from_ec(ec)));
        return {};
    }
    // ENOENT means that something else removed the entry after it was inspected, which is the
    // wanted end state.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(step_error("remove stale file: {}", IoError::last_os_error()));
    return {};
}

std::expected<void, ImportCopyError> remove_stale_import_entry_at(int dir, const char* name) {
    struct stat st {};
    // The same rules as remove_stale_import_entry, but looked up from an open folder. `name`
    // should be a single component: with a "/" in it, the directories between would be resolved by
    // path again.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(step_error("inspect stale import entry: {}", IoError::last_os_error()));
    }
    if (S_ISDIR(st.st_mode)) {
        if (auto removed = fs::remove_tree_at(dir, name); !removed)
            return std::unexpected(step_error("remove stale directory: {}", removed.error()));
        return {};
    }
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
        return std::unexpected(step_error("remove stale file: {}", IoError::last_os_error()));
    return {};
}

std::expected<void, ImportCopyError> reset_import_staging(const stdfs::path& dir) {
    // The folder goes before its identity. Stopping between the two leaves an identity with no
    // folder, and the next prepare_import_staging starts afresh.
    if (auto removed = remove_stale_import_entry(dir); !removed)
        return std::unexpected(
            ImportCopyError::step("reset import staging: " + removed.error().text, removed.error().code));
    auto identity = staging_identity_path(dir);
    // Without a valid identity path no identity file could have been written, so there is nothing
    // to remove. prepare_import_staging reports the bad name itself.
    if (!identity) return {};
    if (auto removed = remove_stale_import_entry(*identity); !removed)
        return std::unexpected(
            ImportCopyError::step("reset import staging identity: " + removed.error().text, removed.error().code));
    return {};
}

std::expected<void, ImportCopyError> prepare_import_staging(const stdfs::path& dir, std::string_view identity) {
    auto identity_path = staging_identity_path(dir);
    bool keep = false;
    if (identity_path) {
        auto dir_st = lstat_entry(dir);
        auto recorded = read_small_regular_file(*identity_path, kIdentityMaxBytes);
        // The folder must be a real directory and the recorded identity must match. Files already
        // staged are resumed by size alone, so keeping them under another identity would mix two
        // imports. The recorded text is trimmed but `identity` is not: given with whitespace
        // around it, it would not match and each call would start over.
        keep = dir_st && *dir_st && S_ISDIR((**dir_st).st_mode) && recorded && text::trim(*recorded) == identity;
    }
    if (!keep) {
        if (auto reset = reset_import_staging(dir); !reset) return reset;
    }
    std::error_code ec;
    // Succeeds without change when the directory was kept.
    stdfs::create_directories(dir, ec);
    if (ec) return std::unexpected(step_error("create import staging: {}", from_ec(ec)));
    if (!identity_path) return std::unexpected(identity_path.error());
    fs::AtomicWriteOptions options;
    options.mode = 0644;
    // If a crash loses the file, the next call finds no identity and copies again from the start,
    // so a directory flush is not demanded.
    options.require_parent_sync = false;
    // Written after the folder exists: a failure here leaves a staging without an identity, which
    // the next call clears.
    if (auto written = fs::atomic_write(*identity_path, identity, options); !written)
        return std::unexpected(step_error("write import staging identity: {}", written.error()));
    return {};
}

std::expected<void, ImportCopyError> ensure_safe_import_dir(const stdfs::path& path) {
    auto st = lstat_entry(path);
    if (!st) return std::unexpected(step_error("inspect import directory: {}", st.error()));
    // A real directory is kept with its contents, which is what lets a resumed import find its
    // earlier files.
    if (*st && S_ISDIR((**st).st_mode)) return {};
    if (*st) {
        // A file or a link stands where a directory belongs. Left in place, a link would send the
        // files copied below it to wherever it points.
        if (auto removed = remove_stale_import_entry(path); !removed) return removed;
    }
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) return std::unexpected(step_error("create safe import directory: {}", from_ec(ec)));
    return {};
}

std::expected<stdfs::path, ImportCopyError> ensure_safe_import_path(const stdfs::path& root,
                                                                    const stdfs::path& relative) {
    // Returns the directory that will hold the file, not the file's path: "a/b/c.txt" creates
    // root/a and root/a/b and returns root/a/b, while "c.txt" returns the root.
    if (auto safe = ensure_safe_import_dir(root); !safe) return std::unexpected(safe.error());
    std::vector<stdfs::path> components(relative.begin(), relative.end());
    for (const auto& part : components) {
        const auto text = part.native();
        // All components are checked before a directory below the root is made. "a/../b" fails on
        // "..", "a/" on its empty last component, and "/x" on its first one, which is "/".
        if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
            return std::unexpected(ImportCopyError::message("private import path is no longer canonical"));
    }
    // An empty path has no component for the loop to refuse, so it needs a test of its own.
    if (components.empty() || relative.is_absolute())
        return std::unexpected(ImportCopyError::message("private import path is no longer canonical"));
    stdfs::path current = root;
    // One level at a time, so that a link at any level is replaced before the next directory is
    // made below it. The last component is the file and is left to the copy. Writing i + 1 avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        current /= components[i];
        if (auto safe = ensure_safe_import_dir(current); !safe) return std::unexpected(safe.error());
    }
    return current;
}

namespace {

// Where a copy goes: the entry `name` of the directory open as `dir`
// (AT_FDCWD with the whole path as the name), and the path that names it in
// messages.
struct CopyDestination {
    int dir;
    const char* name;
    // Borrowed, like `name`: both point into the arguments of the calling overload and must
    // outlive the copy.
    const stdfs::path& path;
};

// The copy itself; `open_source` is asked for the source's descriptor only
// when bytes remain to be copied.
std::expected<std::optional<std::string>, ImportCopyError> copy_resumable_from(
    const std::function<std::expected<int, ImportCopyError>()>& open_source, const stdfs::path& source,
    const CopyDestination& target, std::uint64_t planned_size, const ImportProgress& progress,
    const std::optional<std::string>& planned_sha256, bool hashing, DiskReservation& reservation) {
    // Cancelling leaves the partial file in place, and its size is where the next call resumes.
    const auto cancelled = [] { return std::unexpected(ImportCopyError::cancelled()); };
    const stdfs::path& destination = target.path;

    // 1. Where to start.
    std::uint64_t offset = 0;
    auto existing = lstat_entry_at(target.dir, target.name);
    if (!existing) return std::unexpected(step_error("inspect copy destination: {}", existing.error()));
    if (*existing) {
        const auto& st = **existing;
        // With 100 bytes planned, an existing file of 40 resumes at 40, one of 100 needs no
        // copying, and one of 120 is removed and started over. Only the length is looked at: a
        // wrong beginning shows up just when hashing is on and a planned digest is given.
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= planned_size) {
            offset = static_cast<std::uint64_t>(st.st_size);
        } else {
            // Removed where it was inspected: by the folder's descriptor when
            // there is one, so a link swapped in above it is not followed.
            auto removed = target.dir == AT_FDCWD ? remove_stale_import_entry(destination)
                                                  : remove_stale_import_entry_at(target.dir, target.name);
            if (!removed) return std::unexpected(removed.error());
        }
    }

    auto buffer = copy_buffer();
    std::optional<Sha256> hash;
    if (hashing) hash.emplace();

    // 2. The resumed part goes into the hash first, so the digest covers the file.
    if (hashing && offset > 0) {
        int fd = ::openat(target.dir, target.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0)
            return std::unexpected(step_error("open resumed copy {}: {}", destination, IoError::last_os_error()));
        fs::UniqueFd resumed(fd);
        std::uint64_t done = 0;
        while (done < offset) {
            // Zero bytes moved: this only asks whether to go on. The resumed part is not reported
            // as progress, since this call did not copy it.
            if (!progress(0)) return cancelled();
            auto chunk = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(offset - done, kCopyPiece)));
            auto got = read_at_blocking(fd, chunk, done);
            if (!got) return std::unexpected(step_error("read resumed copy {}: {}", destination, got.error()));
            // The file shrank after its size was taken. Without this the loop would not advance,
            // and the digest would not cover the range up to `offset`.
            if (*got == 0)
                return std::unexpected(ImportCopyError::message(
                    fmt::format("resumed copy {} ended before its recorded size", destination.string())));
            hash->update(chunk.first(*got));
            done += *got;
        }
    }

    // 3.-5. The rest.
    if (offset < planned_size) {
        auto opened = open_source();
        if (!opened) return std::unexpected(std::move(opened.error()));
        const int fd = *opened;
        // Read-ahead matters only for what takes more than one chunk; for the
        // many small files of a repository the hint is a wasted call each.
        if (planned_size - offset > kCopyChunk)
            ::posix_fadvise(fd, static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
        auto dst = open_copy_destination_at_blocking(target.dir, target.name, offset == 0);
        if (!dst) return std::unexpected(step_error("open copy destination {}: {}", destination, dst.error()));
        // A large file is hashed on a second thread while this one copies;
        // a small one inline.
        std::optional<HashPipeline> pipeline;
        // Judged by what remains, not by the file's size: with 20 chunks planned and 15 already
        // there, 5 are left, fewer than the 8 required, and the hashing stays inline. `pipeline`
        // is declared after `hash` and so is destroyed first, also on an early return.
        if (hash && planned_size - offset >= kPipelinedHashMin) {
            try {
                pipeline.emplace(*hash);
            } catch (const std::exception&) {
                // No thread or no memory for its slots: hashed inline below.
            }
        }
        ChunkCopier copier(fd, dst->get(), hash ? &*hash : nullptr, pipeline ? &*pipeline : nullptr);
        while (offset < planned_size) {
            if (!progress(0)) return cancelled();
            // Asked again before each chunk, so a reservation that no longer holds stops the copy
            // between chunks and not only at the file's end.
            if (auto guard = disk_reservation_check_reserve_blocking(reservation); !guard)
                return std::unexpected(ImportCopyError{ImportCopyError::Kind::Reservation, guard.error().text});
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(planned_size - offset, kCopyChunk));
            auto got = copier.copy_blocking(offset, want);
            if (!got) {
                // The reader and the writer fail for different reasons, so the message says which
                // side it was. Only the source is named by its path.
                if (got.error().reading)
                    return std::unexpected(step_error("read copy source {}: {}", source, got.error().error));
                return std::unexpected(step_error("write copy destination: {}", got.error().error));
            }
            const std::size_t moved = *got;
            // Bytes were asked for and none came, so the source is shorter than planned. Without
            // this the offset would stand still and the loop would not end.
            if (moved == 0)
                return std::unexpected(ImportCopyError::message(
                    fmt::format("copy source {} ended before its planned size", source.string())));
            // Charged by what was moved, not by `want`, because a copy may come up short; the next
            // round then asks for the rest from the new offset.
            disk_reservation_consume(reservation, moved);
            // Only a head start for whoever makes the file durable later (the
            // imports' publication flushes each staged file); nothing here
            // waits for it or relies on it. A large file's data goes to the
            // disk while its next chunks and the next files are copied rather
            // than all at once at that flush. A small file is left to the
            // flush, which writes many of them together; one write each sent
            // now measured no faster and costs a call per file.
            if (planned_size >= kCopyChunk) start_writeback_blocking(dst->get(), offset, moved);
            offset += moved;
            // The offset already includes this chunk, so cancelling here loses none of the work:
            // the bytes are in the file.
            if (!progress(moved)) return cancelled();
        }
        // The second thread may still be behind the copy. The digest must not be finished before
        // it has taken in the last chunk.
        if (pipeline) pipeline->drain();
    }

    // 6. The digest.
    if (!hashing) return std::optional<std::string>();
    auto digest = hex_lower(hash->finish());
    // Compared as text with lowercase digits, so the planned digest has to be lowercase too. The
    // bad file is removed because the next call would otherwise find it at full size, copy nothing
    // and fail in the same way again.
    if (planned_sha256 && digest != *planned_sha256) {
        ::unlinkat(target.dir, target.name, 0);
        return std::unexpected(ImportCopyError::message(
            fmt::format("copied file \"{}\" does not match its planned sha256", destination.string())));
    }
    return std::optional<std::string>(std::move(digest));
}

}  // namespace

std::expected<std::optional<std::string>, ImportCopyError> copy_file_resumable(
    const stdfs::path& source, const stdfs::path& destination, std::uint64_t planned_size,
    const ImportProgress& progress, const std::optional<std::string>& planned_sha256, bool hashing,
    DiskReservation& reservation) {
    // Declared outside the lambda so that the descriptor stays open until the copy returns; the
    // lambda hands out just the number. It remains empty when the copy never asks for the source.
    fs::UniqueFd src;
    const auto open_source = [&]() -> std::expected<int, ImportCopyError> {
        // Links are followed for the source, unlike for the destination. O_NONBLOCK keeps the open
        // from waiting on a FIFO.
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return std::unexpected(step_error("open copy source {}: {}", source, IoError::last_os_error()));
        src.reset(fd);
        return fd;
    };
    return copy_resumable_from(open_source, source, {AT_FDCWD, destination.c_str(), destination}, planned_size,
                               progress, planned_sha256, hashing, reservation);
}

std::expected<std::optional<std::string>, ImportCopyError> copy_file_resumable(
    int source_fd, const stdfs::path& source_label, const stdfs::path& destination, std::uint64_t planned_size,
    const ImportProgress& progress, const std::optional<std::string>& planned_sha256, bool hashing,
    DiskReservation& reservation) {
    // The descriptor remains the caller's: it is not put into an owner here, and it must stay open
    // until the copy returns. `source_label` is used for messages only.
    const auto open_source = [&]() -> std::expected<int, ImportCopyError> { return source_fd; };
    return copy_resumable_from(open_source, source_label, {AT_FDCWD, destination.c_str(), destination}, planned_size,
                               progress, planned_sha256, hashing, reservation);
}

std::expected<std::optional<std::string>, ImportCopyError> copy_file_resumable(
    int source_fd, const stdfs::path& source_label, int destination_dir, const std::string& destination_name,
    const stdfs::path& destination, std::uint64_t planned_size, const ImportProgress& progress,
    const std::optional<std::string>& planned_sha256, bool hashing, DiskReservation& reservation) {
    const auto open_source = [&]() -> std::expected<int, ImportCopyError> { return source_fd; };
    // With a real folder descriptor the file is inspected, opened and removed by descriptor and
    // name, and `destination` serves messages only.
    return copy_resumable_from(open_source, source_label, {destination_dir, destination_name.c_str(), destination},
                               planned_size, progress, planned_sha256, hashing, reservation);
}

std::optional<std::uint64_t> import_file_is_inside_root(const stdfs::path& root, const stdfs::path& relative) {
    std::error_code ec;
    // Both paths are resolved before they are compared, because the root may itself be reached
    // through a link.
    const auto canonical_root = stdfs::canonical(root, ec);
    if (ec) return std::nullopt;
    const auto joined = root / relative;
    struct stat st {};
    // The file itself must not be a link. Links among the directories above it pass this test and
    // are judged by where the canonical path ends up.
    if (::lstat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto canonical = stdfs::canonical(joined, ec);
    if (ec) return std::nullopt;
    auto r = canonical_root.begin();
    auto c = canonical.begin();
    // Compared component by component and not as text: as text, "/a/bc/f" would seem to begin with
    // the root "/a/b".
    for (; r != canonical_root.end(); ++r, ++c) {
        if (c == canonical.end() || *c != *r) return std::nullopt;
    }
    // Nothing is left after the root's own components, so the path is the root itself and not
    // something inside it.
    if (c == canonical.end()) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace corvane::cache
