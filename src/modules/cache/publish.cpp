#include "modules/cache/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/io_error.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "modules/cache/hub.h"
#include "rt/blocking.h"

namespace corvane::cache {

namespace fsys = std::filesystem;

namespace {

std::string errno_text(int code) { return IoError::from_errno(code).text(); }
std::string bare_text(const IoError& e) { return e.code() != 0 ? errno_text(e.code()) : e.text(); }

fsys::path without_trailing_separator(fsys::path p) {
    while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return p;
}

enum class EntryKind { Absent, Regular, Other };
struct Entry {
    EntryKind kind = EntryKind::Absent;
    std::uint64_t size = 0;
};

// Metadata of the entry itself, never of a link's target.
std::expected<Entry, int> inspect(const fsys::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Entry{};
        return std::unexpected(errno);
    }
    if (!S_ISREG(st.st_mode)) return Entry{EntryKind::Other, 0};
    return Entry{EntryKind::Regular, static_cast<std::uint64_t>(st.st_size)};
}

// A revision names one folder under snapshots/: anything that could walk
// out of it or nest is refused before it is joined.
std::expected<void, std::string> check_revision(std::string_view revision) {
    auto ok = validate_canonical_relative_path(revision, kPublishRevisionLabel);
    if (!ok) return ok;
    if (revision.find('/') != std::string_view::npos)
        return std::unexpected(fmt::format(fmt::runtime(kCanonicalPathRefusal), kPublishRevisionLabel));
    return {};
}

// A staged file must still be there, and not as a link, when the flush that
// makes it durable runs.
std::expected<void, std::string> check_staged_file(const fsys::path& path, std::string_view relative) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("flush staged file {}: {}", relative, errno_text(errno)));
    if (S_ISLNK(st.st_mode))
        return std::unexpected(fmt::format("flush staged file {}: {}", relative, errno_text(ELOOP)));
    return {};
}

// Writes back everything dirty on the file system holding `dir` and waits for
// it: file data, inodes and directory entries alike (syncfs(2) reports a
// write-back error of any file there that nobody has seen yet, since Linux
// 5.8). One call stands for a flush of every staged file, or of every
// directory naming them: a publication of ten thousand files would otherwise
// pay one journal commit per fsync. It also waits for other writers' dirty
// data on that file system, which the kernel's dirty limits keep bounded.
std::expected<void, IoError> sync_filesystem_of(const fsys::path& dir) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    if (::syncfs(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

std::expected<std::vector<PublishMove>, std::string> publish_plan_blocking(const fsys::path& source_root,
                                                                           const std::vector<PlannedFile>& planned,
                                                                           const fsys::path& repo_folder_in,
                                                                           std::string_view revision) {
    const fsys::path repo_folder = without_trailing_separator(repo_folder_in);
    struct stat st {};
    const bool folder_exists = ::lstat(repo_folder.c_str(), &st) == 0;
    if (folder_exists && !has_ownership_lock(repo_folder)) return std::unexpected(std::string(kNotOwnedByCorvane));
    if (auto ok = check_revision(revision); !ok) return std::unexpected(std::move(ok.error()));
    const fsys::path snapshot = repo_folder / "snapshots" / revision;

    // Files already published with their planned size stay as they are.
    std::vector<bool> in_place(planned.size(), false);
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const auto& file = planned[i];
        if (auto ok = validate_canonical_relative_path(file.path, kPublishPathLabel); !ok)
            return std::unexpected(std::move(ok.error()));
        auto dest = inspect(snapshot / file.path);
        if (!dest)
            return std::unexpected(
                fmt::format("inspect destination file {} before publication: {}", file.path, errno_text(dest.error())));
        if (dest->kind == EntryKind::Regular) {
            if (dest->size == file.size) {
                in_place[i] = true;
                continue;
            }
            return std::unexpected(fmt::format("publish conflict: destination file {} is {} bytes, expected {}",
                                               file.path, dest->size, file.size));
        }
        if (dest->kind == EntryKind::Other)
            return std::unexpected(
                fmt::format("publish conflict: destination file {} is not a regular file", file.path));
        auto source = inspect(source_root / file.path);
        if (!source)
            return std::unexpected(
                fmt::format("inspect publish source {} before publication: {}", file.path, errno_text(source.error())));
        if (source->kind == EntryKind::Absent)
            return std::unexpected(
                fmt::format("inspect publish source {} before publication: {}", file.path, errno_text(ENOENT)));
        if (source->kind != EntryKind::Regular || source->size != file.size)
            return std::unexpected(fmt::format("publish source {} is not an exact regular file", file.path));
    }

    std::error_code ec;
    fsys::create_directories(snapshot, ec);
    if (ec) return std::unexpected(fmt::format("create destination snapshot: {}", errno_text(ec.value())));

    std::vector<PublishMove> moves;
    moves.reserve(planned.size());
    // Sibling files share their folder: it is made once.
    fsys::path made = snapshot;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        if (in_place[i]) continue;
        const auto& file = planned[i];
        fsys::path destination = snapshot / file.path;
        if (destination.parent_path() != made) {
            fsys::create_directories(destination.parent_path(), ec);
            if (ec) return std::unexpected(fmt::format("create snapshot subdirectory: {}", errno_text(ec.value())));
            made = destination.parent_path();
        }
        moves.push_back({source_root / file.path, std::move(destination), file.path});
    }
    return moves;
}

std::expected<void, std::string> publish_blocking_task(const std::vector<PublishMove>& moves,
                                                       const fsys::path& repo_folder_in, std::string_view revision) {
    const fsys::path repo_folder = without_trailing_separator(repo_folder_in);
    // Durability order: the staged files' data reaches the disk before any
    // of them takes its published name (a later publication keeps a
    // destination file of the planned size as it is, so a renamed file must
    // never be one whose data a crash could lose), and the renamed entries
    // reach it before refs/main names the revision. Each step is one flush of
    // the cache's file system, which holds the staging directory and the
    // repository alike (the renames could not cross file systems).
    for (const auto& move : moves)
        if (auto present = check_staged_file(move.source, move.relative); !present) return present;
    if (!moves.empty())
        if (auto synced = sync_filesystem_of(moves.front().destination.parent_path()); !synced)
            return std::unexpected(fmt::format("flush staged files: {}", bare_text(synced.error())));

    for (const auto& move : moves)
        if (::rename(move.source.c_str(), move.destination.c_str()) != 0)
            return std::unexpected(fmt::format("publish staged file {}: {}", move.relative, errno_text(errno)));

    const fsys::path refs = repo_folder / "refs";
    std::error_code ec;
    fsys::create_directories(refs, ec);
    if (ec) return std::unexpected(fmt::format("create refs directory: {}", errno_text(ec.value())));
    if (auto synced = sync_filesystem_of(repo_folder); !synced)
        return std::unexpected(fmt::format("flush directory {}: {}", repo_folder.string(), bare_text(synced.error())));

    // The temporary ref is created afresh without following links (a stale
    // one or a link planted there is replaced), flushed, and renamed over
    // refs/main; readers see the old revision or the new one.
    fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
    auto written = fs::atomic_write(
        refs / "main", revision,
        {.mode = 0644, .staged_path = refs / kPublishRefName, .create_parent = false, .failed_step = &step});
    if (!written) {
        const std::string cause = bare_text(written.error());
        switch (step) {
            case fs::AtomicWriteStep::Flush: return std::unexpected(fmt::format("flush next refs/main: {}", cause));
            case fs::AtomicWriteStep::Rename: return std::unexpected(fmt::format("publish refs/main: {}", cause));
            case fs::AtomicWriteStep::FlushParent:
                return std::unexpected(fmt::format("flush refs directory: {}", cause));
            case fs::AtomicWriteStep::CreateParent:
            case fs::AtomicWriteStep::Stage:
            case fs::AtomicWriteStep::Secure:
            case fs::AtomicWriteStep::Write: return std::unexpected(fmt::format("write next refs/main: {}", cause));
        }
    }
    return {};
}

boost::asio::awaitable<std::expected<void, std::string>> plan_publish_into_cache(fsys::path source_root,
                                                                                 std::vector<PlannedFile> planned,
                                                                                 fsys::path repo_folder,
                                                                                 std::string revision) {
    auto plan_job = [source_root, planned = std::move(planned), repo_folder, revision] {
        return publish_plan_blocking(source_root, planned, repo_folder, revision);
    };
    auto planning = co_await rt::spawn_blocking(std::move(plan_job));
    if (!planning) co_return std::unexpected(fmt::format("publish task failed: {}", planning.error().message));
    if (!*planning) co_return std::unexpected(std::move(planning->error()));

    auto publish_job = [moves = std::move(**planning), repo_folder, revision] {
        return publish_blocking_task(moves, repo_folder, revision);
    };
    auto published = co_await rt::spawn_blocking(std::move(publish_job));
    if (!published) co_return std::unexpected(fmt::format("publish task failed: {}", published.error().message));
    if (!*published) co_return std::unexpected(std::move(published->error()));

    // The staging directory has served its purpose; failing to remove it
    // does not undo a publication.
    auto cleanup_job = [source_root] {
        std::error_code ignored;
        fsys::remove_all(source_root, ignored);
    };
    auto cleaned = co_await rt::spawn_blocking(std::move(cleanup_job));
    (void)cleaned;
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::cache
