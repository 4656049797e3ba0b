#include "modules/cache/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/io_error.h"
#include "fs/dir_walk.h"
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
std::expected<Entry, int> inspect_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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

using SharedFd = std::shared_ptr<const fs::UniqueFd>;

// Directories below one opened base, each opened once and by descriptor, a
// link on the way never followed. Absent ones are made only when `create`.
class DirTree {
public:
    DirTree(SharedFd base, bool create) : base_(std::move(base)), create_(create) {}
    // last_ points into this tree's own map: a copy would point into the
    // original's.
    DirTree(const DirTree&) = delete;
    DirTree& operator=(const DirTree&) = delete;

    // The directory at `relative` ("" for the base); errno on failure,
    // ENOENT when it is missing and nothing is made.
    std::expected<SharedFd, int> open(const std::string& relative) {
        if (relative.empty()) return base_;
        // Planned files come sorted, so most share the previous one's folder.
        if (last_ && relative == last_->first) return last_->second;
        if (auto found = opened_.find(relative); found != opened_.end()) {
            last_ = &*found;
            return found->second;
        }
        const fsys::path rel(relative);
        auto parent = open(rel.parent_path().string());
        if (!parent) return parent;
        auto dir = fs::open_directory_at((*parent)->get(), rel.filename().string(), create_, fs::NotADirectory::Refuse);
        if (!dir) return std::unexpected(dir.error().code());
        auto shared = std::make_shared<const fs::UniqueFd>(std::move(*dir));
        last_ = &*opened_.emplace(relative, shared).first;
        return shared;
    }

private:
    SharedFd base_;
    bool create_;
    std::map<std::string, SharedFd> opened_;
    // Map nodes stay where they are while the map grows.
    const std::pair<const std::string, SharedFd>* last_ = nullptr;
};

// The paths split here passed the canonical-path check (no empty, "." or
// ".." component, no leading or trailing "/"), so the last "/" is the one
// between the folder and the name.
std::string parent_of(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}
std::string name_of(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

std::expected<SharedFd, int> open_shared_directory(const fsys::path& path) {
    auto fd = fs::open_directory(path.string());
    if (!fd) return std::unexpected(fd.error().code());
    return std::make_shared<const fs::UniqueFd>(std::move(*fd));
}

// `name` in the directory `parent` names, without following a link at it.
std::expected<SharedFd, int> open_entry_directory(const fsys::path& parent, const std::string& name, bool create) {
    auto base = fs::open_directory(parent.string());
    if (!base) return std::unexpected(base.error().code());
    auto dir = fs::open_directory_at(base->get(), name, create, fs::NotADirectory::Refuse);
    if (!dir) return std::unexpected(dir.error().code());
    return std::make_shared<const fs::UniqueFd>(std::move(*dir));
}

// Writes back everything dirty on the file system holding `dir` and waits for
// it: file data, inodes and directory entries alike. One call stands for the
// data of every staged file, or for every directory naming them: a
// publication of ten thousand files would otherwise pay one journal commit
// per fsync. It reports only a write-back error no other syncfs has seen, so
// each staged file is fsynced after it (cheap once its data is clean).
std::expected<void, IoError> sync_filesystem_of(int dir) {
    if (::syncfs(dir) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

// Flushes every directory that names what a publication placed: the hub
// (which names the repository folder), the repository folder (refs/ and
// snapshots/), and each folder from snapshots/ down to the files' own. One
// fsync per folder rather than a syncfs: the renames are all that is left to
// make durable, and a syncfs would also wait for every other writer's dirty
// data on the file system.
std::expected<void, IoError> sync_published_directories(int repo, const fsys::path& hub,
                                                        const std::vector<PublishMove>& moves,
                                                        std::string_view revision) {
    const std::string snapshot = fmt::format("snapshots/{}", revision);
    std::set<std::string> folders{"", "snapshots", snapshot};
    for (const auto& move : moves) {
        std::string folder = parent_of(fmt::format("{}/{}", snapshot, move.relative));
        while (folder.size() > std::string_view("snapshots").size() && folders.insert(folder).second)
            folder = parent_of(folder);
    }
    for (const auto& folder : folders) {
        auto dir = fs::open_directories_at(repo, folder, false, fs::NotADirectory::Refuse);
        if (!dir) return std::unexpected(dir.error());
        if (auto flushed = fs::fsync_retry(dir->get()); !flushed) return flushed;
    }
    auto parent = fs::open_directory(hub.string());
    if (!parent) return std::unexpected(parent.error());
    return fs::fsync_retry(parent->get());
}

// A staged file must still be there, and not as a link, when the flush that
// makes it durable runs.
std::expected<void, std::string> check_staged_file(const PublishMove& move) {
    struct stat st {};
    if (::fstatat(move.source_dir->get(), move.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(fmt::format("flush staged file {}: {}", move.relative, errno_text(errno)));
    if (S_ISLNK(st.st_mode))
        return std::unexpected(fmt::format("flush staged file {}: {}", move.relative, errno_text(ELOOP)));
    return {};
}

std::expected<void, std::string> flush_staged_file(const PublishMove& move) {
    const int fd = ::openat(move.source_dir->get(), move.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("flush staged file {}: {}", move.relative, errno_text(errno)));
    fs::UniqueFd owned(fd);
    if (auto flushed = fs::fsync_retry(fd); !flushed)
        return std::unexpected(fmt::format("flush staged file {}: {}", move.relative, bare_text(flushed.error())));
    return {};
}

}  // namespace

std::expected<std::vector<PublishMove>, std::string> publish_plan_blocking(const fsys::path& source_root_in,
                                                                           const std::vector<PlannedFile>& planned,
                                                                           const fsys::path& repo_folder_in,
                                                                           std::string_view revision) {
    const fsys::path repo_folder = without_trailing_separator(repo_folder_in);
    const fsys::path source_root = without_trailing_separator(source_root_in);
    const fsys::path hub = repo_folder.parent_path();
    const std::string folder = repo_folder.filename().string();
    struct stat st {};
    const bool folder_exists = ::lstat(repo_folder.c_str(), &st) == 0;
    if (folder_exists && !has_ownership_lock(repo_folder)) return std::unexpected(std::string(kNotOwnedByCorvane));
    if (auto ok = check_revision(revision); !ok) return std::unexpected(std::move(ok.error()));
    const fsys::path snapshot = repo_folder / "snapshots" / revision;
    const std::string snapshot_rel = fmt::format("snapshots/{}", revision);

    // The repository folder and everything below it are walked from the hub
    // by descriptor: a link planted at the folder, at snapshots/ or at any
    // directory on the way is never followed, here or in the renames. Absent
    // directories are only made once every file has passed.
    std::optional<DirTree> existing;
    if (auto hub_dir = open_shared_directory(hub)) {
        if (auto repo = fs::open_directory_at((*hub_dir)->get(), folder, false, fs::NotADirectory::Refuse)) {
            existing.emplace(std::make_shared<const fs::UniqueFd>(std::move(*repo)), false);
        } else if (repo.error().code() != ENOENT) {
            return std::unexpected(fmt::format("inspect destination file {} before publication: {}",
                                               planned.empty() ? std::string(".") : planned.front().path,
                                               bare_text(repo.error())));
        }
    } else if (hub_dir.error() != ENOENT) {
        return std::unexpected(fmt::format("create destination snapshot: {}", errno_text(hub_dir.error())));
    }
    auto source_base = open_entry_directory(source_root.parent_path(), source_root.filename().string(), false);
    std::optional<DirTree> sources;
    if (source_base) sources.emplace(*source_base, false);

    // Files already published with their planned size stay as they are.
    std::vector<bool> in_place(planned.size(), false);
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const auto& file = planned[i];
        if (auto ok = validate_canonical_relative_path(file.path, kPublishPathLabel); !ok)
            return std::unexpected(std::move(ok.error()));
        std::expected<Entry, int> dest = Entry{};
        if (existing) {
            auto parent = existing->open(parent_of(fmt::format("{}/{}", snapshot_rel, file.path)));
            if (parent) {
                dest = inspect_at((*parent)->get(), name_of(file.path));
            } else if (parent.error() != ENOENT) {
                dest = std::unexpected(parent.error());
            }
        }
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
        std::expected<Entry, int> source = std::unexpected(source_base ? 0 : source_base.error());
        if (sources) {
            auto parent = sources->open(parent_of(file.path));
            source = parent ? inspect_at((*parent)->get(), name_of(file.path)) : std::unexpected(parent.error());
        }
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
    fsys::create_directories(hub, ec);
    if (ec) return std::unexpected(fmt::format("create destination snapshot: {}", errno_text(ec.value())));
    auto repo = open_entry_directory(hub, folder, true);
    if (!repo) return std::unexpected(fmt::format("create destination snapshot: {}", errno_text(repo.error())));
    DirTree destinations(*repo, true);
    if (auto made = destinations.open(snapshot_rel); !made)
        return std::unexpected(fmt::format("create destination snapshot: {}", errno_text(made.error())));

    std::vector<PublishMove> moves;
    moves.reserve(planned.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        if (in_place[i]) continue;
        const auto& file = planned[i];
        auto parent = destinations.open(parent_of(fmt::format("{}/{}", snapshot_rel, file.path)));
        if (!parent) return std::unexpected(fmt::format("create snapshot subdirectory: {}", errno_text(parent.error())));
        auto source_dir = sources->open(parent_of(file.path));
        if (!source_dir)
            return std::unexpected(fmt::format("inspect publish source {} before publication: {}", file.path,
                                               errno_text(source_dir.error())));
        moves.push_back({source_root / file.path, snapshot / file.path, file.path, std::move(*source_dir),
                         std::move(*parent), name_of(file.path)});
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
    // reach it before refs/main names the revision. The staging directory and
    // the repository lie on one file system (the renames could not cross).
    for (const auto& move : moves)
        if (auto present = check_staged_file(move); !present) return present;
    if (!moves.empty()) {
        if (auto synced = sync_filesystem_of(moves.front().destination_dir->get()); !synced)
            return std::unexpected(fmt::format("flush staged files: {}", bare_text(synced.error())));
        // One at a time and in order: a write-back error is reported once, so
        // a flush whose failure went unreported could let a retry publish a
        // file whose data never reached the disk.
        for (const auto& move : moves)
            if (auto flushed = flush_staged_file(move); !flushed) return flushed;
    }

    for (const auto& move : moves)
        if (::renameat(move.source_dir->get(), move.name.c_str(), move.destination_dir->get(), move.name.c_str()) != 0)
            return std::unexpected(fmt::format("publish staged file {}: {}", move.relative, errno_text(errno)));

    auto repo = open_entry_directory(repo_folder.parent_path(), repo_folder.filename().string(), false);
    if (!repo) return std::unexpected(fmt::format("create refs directory: {}", errno_text(repo.error())));
    auto refs = fs::open_directory_at((*repo)->get(), "refs", true, fs::NotADirectory::Refuse);
    if (!refs) return std::unexpected(fmt::format("create refs directory: {}", bare_text(refs.error())));
    if (auto synced = sync_published_directories((*repo)->get(), repo_folder.parent_path(), moves, revision); !synced)
        return std::unexpected(fmt::format("flush directory {}: {}", repo_folder.string(), bare_text(synced.error())));

    // The temporary ref is created afresh without following links (a stale
    // one or a link planted there is replaced), flushed, and renamed over
    // refs/main; readers see the old revision or the new one. Both are named
    // through the opened refs directory.
    fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
    auto written = fs::atomic_write(fs::path_in_directory(refs->get(), "main"), revision,
                                    {.mode = 0644,
                                     .staged_path = fs::path_in_directory(refs->get(), kPublishRefName),
                                     .create_parent = false,
                                     .failed_step = &step});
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
    auto cleanup_job = [source_root = without_trailing_separator(source_root)] {
        if (auto parent = fs::open_directory(source_root.parent_path().string()))
            (void)fs::remove_tree_at(parent->get(), source_root.filename().string());
    };
    auto cleaned = co_await rt::spawn_blocking(std::move(cleanup_job));
    (void)cleaned;
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::cache
