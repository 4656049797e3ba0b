#include "modules/cache/shared_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "fs/descriptor.h"
#include "fs/dir_walk.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "fs/relative_path.h"
#include "modules/cache/copy_io.h"
#include "modules/cache/hub.h"
#include "modules/cache/target_lock.h"
#include "rt/async_mutex.h"
#include "rt/blocking.h"
#include "rt/guarded.h"

namespace corvane::cache {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using Result = std::expected<void, CopyPublishError>;

std::string CopyPublishError::display() const {
    switch (kind_) {
        case Kind::CopyFailed: return fmt::format("copy failed: {}", detail_);
        case Kind::CopyIo: return fmt::format("copy failed: {}", cause_ ? cause_->text() : std::string());
        case Kind::CopyStep: return fmt::format("{}: {}", detail_, cause_ ? cause_->text() : std::string());
        case Kind::RevisionConflict:
            return fmt::format("publish conflict: destination already holds revision {}", detail_);
        case Kind::CopyMessage: return detail_;
        case Kind::CopyCancelled: return "copy failed: Model transfer cancelled by the operator";
        case Kind::CopyPanicked: return fmt::format("copy task panicked: {}", detail_);
    }
    return detail_;
}

std::optional<ErrorCategory> copy_publish_error_category(const CopyPublishError& error) {
    switch (error.kind()) {
        case CopyPublishError::Kind::CopyFailed:
        case CopyPublishError::Kind::CopyIo:
        case CopyPublishError::Kind::CopyStep: return ErrorCategory::StorageOrigin;
        case CopyPublishError::Kind::CopyPanicked: return ErrorCategory::Unhandled;
        case CopyPublishError::Kind::RevisionConflict:
        case CopyPublishError::Kind::CopyMessage:
        case CopyPublishError::Kind::CopyCancelled: return std::nullopt;
    }
    return std::nullopt;
}

namespace {

constexpr std::size_t kIdentityMaxBytes = 4096;

IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

std::optional<struct stat> lstat_entry(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

CopyPublishError not_regular(const stdfs::path& path) {
    return CopyPublishError::failed(fmt::format("source entry {} is not a regular file", path.string()));
}

// A directory of the source tree, held open while its entries are read: each
// entry is opened relative to it, without following links, so a directory
// swapped for a link after it was listed is never read through.
using SourceDir = std::shared_ptr<const fs::UniqueFd>;

// Blocking: `source` opened as a directory. The top of a tree (no parent)
// may be reached through a link, as a hub linked onto another disk is; a
// directory below it is opened from its parent and must not be a link.
std::expected<SourceDir, IoError> open_source_dir(const SourceDir& parent, const stdfs::path& source) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const int fd =
        parent ? ::openat(parent->get(), source.filename().c_str(), flags | O_NOFOLLOW) : ::open(source.c_str(), flags);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return std::make_shared<const fs::UniqueFd>(fd);
}

struct SourceEntry {
    std::string name;
    stdfs::file_type type;  // the entry's own, links not followed
};

// Blocking: the entries of an open source directory with their own types,
// taken from the listing where it gives them.
std::expected<std::vector<SourceEntry>, IoError> list_source_dir(const SourceDir& dir) {
    auto listed = fs::directory_entries_at(dir->get());
    if (!listed) return std::unexpected(listed.error());
    std::vector<SourceEntry> entries;
    entries.reserve(listed->size());
    for (auto& entry : *listed) {
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(IoError::last_os_error());
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        const stdfs::file_type kind = type == DT_LNK   ? stdfs::file_type::symlink
                                      : type == DT_DIR ? stdfs::file_type::directory
                                      : type == DT_REG ? stdfs::file_type::regular
                                                       : stdfs::file_type::unknown;
        entries.push_back({std::move(entry.name), kind});
    }
    return entries;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A real directory at `path` afterwards: a link or file found there is
// removed first, so the tree below is never written through a planted link.
std::expected<void, IoError> ensure_real_directory(const stdfs::path& path) {
    if (auto st = lstat_entry(path)) {
        if (S_ISDIR(st->st_mode)) return {};
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    }
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) return std::unexpected(from_ec(ec));
    return {};
}

// Whatever is at a file's destination that is not a regular file goes, so
// the copy creates a fresh regular file there.
std::expected<void, IoError> clear_non_regular(const stdfs::path& path) {
    auto st = lstat_entry(path);
    if (!st || S_ISREG(st->st_mode)) return {};
    std::error_code ec;
    if (S_ISDIR(st->st_mode)) {
        stdfs::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ec.assign(errno, std::generic_category());
    }
    if (ec) return std::unexpected(from_ec(ec));
    return {};
}

// Blocking: the target text of the link `name` in the open directory `dir`.
std::expected<std::string, IoError> read_link_at(int dir, const char* name) {
    auto text = fs::link_target_at(dir, name);
    if (!text) return std::unexpected(IoError::from_errno(text.error()));
    return std::move(*text);
}

// The links a copy made, by path relative to the copied tree's top, with
// their targets. A link is judged only once the whole set is known: links
// resolve through each other, and a writer of the source may add or swap
// one after another was copied, so each passing alone against the source
// as it stood says nothing about the copy.
class CopiedLinks {
public:
    void add(std::string path, std::string target) {
        std::lock_guard guard(mutex_);
        links_.insert_or_assign(std::move(path), std::move(target));
    }

    // The links present at `path` in the copy and below it, read by
    // descriptor, join the set (an earlier attempt's included). Blocking.
    std::expected<void, IoError> add_present(const stdfs::path& path) { return add_below(nullptr, path, {}, 0); }

    // Every link of the set resolves inside the tree through the set's
    // links; `root` names the source's top in the refusal.
    Result check(const stdfs::path& root) const {
        std::lock_guard guard(mutex_);
        const LinkTargetOf copied = [this](const std::string& path) -> std::optional<std::string> {
            auto it = links_.find(path);
            if (it == links_.end()) return std::nullopt;
            return it->second;
        };
        for (const auto& [path, target] : links_)
            if (!link_target_stays_inside(path, target, copied))
                return std::unexpected(CopyPublishError::failed(
                    fmt::format("source symlink {} escapes the repository", (root / path).string())));
        return {};
    }

    // The set's links removed from the copy at `destination` again, so a
    // refused copy leaves no link that escapes. Best effort: the refusal is
    // what the caller reports.
    void remove_from(const stdfs::path& destination) const {
        std::lock_guard guard(mutex_);
        for (const auto& [path, target] : links_) {
            const auto at = destination / path;
            if (auto st = lstat_entry(at); st && S_ISLNK(st->st_mode)) ::unlink(at.c_str());
        }
    }

private:
    std::expected<void, IoError> add_below(const SourceDir& parent, const stdfs::path& path,
                                           const std::string& relative, int depth) {
        if (depth > kMaxTreeDepth) return std::unexpected(IoError::from_errno(ELOOP));
        auto dir = open_source_dir(parent, path);
        if (!dir) return std::unexpected(dir.error());
        auto listed = list_source_dir(*dir);
        if (!listed) return std::unexpected(listed.error());
        for (const auto& entry : *listed) {
            const std::string below = relative.empty() ? entry.name : relative + "/" + entry.name;
            if (entry.type == stdfs::file_type::symlink) {
                auto target = read_link_at((*dir)->get(), entry.name.c_str());
                if (!target) return std::unexpected(target.error());
                add(below, std::move(*target));
            } else if (entry.type == stdfs::file_type::directory) {
                if (auto added = add_below(*dir, path / entry.name, below, depth + 1); !added) return added;
            }
        }
        return {};
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> links_;
};

// The link at `source`, a path below the copied tree's top `root`, recreated
// with the same target text and recorded in `links`, which judges it with
// the copy's other links once the copy is complete.
Result copy_link(const SourceDir& dir, const stdfs::path& root, const stdfs::path& source,
                 const stdfs::path& destination, CopiedLinks& links) {
    auto text = read_link_at(dir->get(), source.filename().c_str());
    if (!text) return std::unexpected(CopyPublishError::io(text.error()));
    const stdfs::path target = *text;
    links.add(source.lexically_relative(root).generic_string(), std::move(*text));
    std::error_code ec;
    stdfs::create_symlink(target, destination, ec);
    if (ec == std::errc::file_exists) {
        stdfs::remove(destination, ec);  // a failure shows in the link's creation
        stdfs::create_symlink(target, destination, ec);
    }
    if (ec) return std::unexpected(CopyPublishError::io(from_ec(ec)));
    return {};
}

struct ListedEntry {
    std::string name;
    bool directory;
    bool done = false;  // a file the listing job already copied
};

// The entry's own type, links not followed, from the type the directory
// listing already gave where it did: a tree walk then costs no stat per entry.
stdfs::file_type entry_type(const stdfs::directory_entry& entry, std::error_code& ec) {
    if (entry.is_symlink(ec)) return stdfs::file_type::symlink;
    if (ec) return stdfs::file_type::none;
    if (entry.is_directory(ec)) return stdfs::file_type::directory;
    if (ec) return stdfs::file_type::none;
    if (entry.is_regular_file(ec)) return stdfs::file_type::regular;
    if (ec) return stdfs::file_type::none;
    return stdfs::file_type::unknown;  // a FIFO, a device, a socket
}

// A blocking job's result, with a join failure turned into the copy's terms:
// the awaiting coroutine cancelled rethrows as cancelled, a panic is reported.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F job) {
    auto op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(op);
    if (!joined) {
        if (joined.error().is_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
        co_return std::unexpected(CopyPublishError::panicked(joined.error().message));
    }
    co_return std::move(*joined);
}

// One file of copy_tree_resumable between its blocking steps.
struct FileCopy {
    stdfs::path source;
    fs::UniqueFd src;
    fs::UniqueFd dst;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Set when the awaiting coroutine goes away, so a job still running stops
    // within one chunk instead of copying on for nobody.
    std::shared_ptr<std::atomic<bool>> stop_flag;
};

// Sets the flag when the awaiting coroutine ends or goes away, so a job still
// running stops within one chunk instead of copying on for nobody.
struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopOnExit() { flag->store(true); }
};

// Opens both ends, or tells that the file is complete (nullptr).
std::expected<std::shared_ptr<FileCopy>, CopyPublishError> begin_file_copy(const SourceDir& dir,
                                                                           const stdfs::path& source,
                                                                           const stdfs::path& destination,
                                                                           const CopyProgressSink& sink) {
    auto opened = open_copy_source_at_blocking(dir->get(), source.filename());
    if (!opened) {
        if (!opened.error()) return std::unexpected(not_regular(source));
        return std::unexpected(CopyPublishError::io(*opened.error()));
    }
    if (auto cleared = clear_non_regular(destination); !cleared)
        return std::unexpected(CopyPublishError::io(cleared.error()));
    auto copy = std::make_shared<FileCopy>();
    copy->source = source;
    copy->size = opened->size;
    if (auto st = lstat_entry(destination)) {
        const auto present = static_cast<std::uint64_t>(st->st_size);
        if (present == copy->size) return nullptr;
        if (present > copy->size) {
            if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(CopyPublishError::io(IoError::last_os_error()));
            if (sink) sink(CopyProgressEvent::Recopied, copy->size);
        } else {
            copy->offset = present;
        }
    }
    ::posix_fadvise(opened->fd.get(), static_cast<off_t>(copy->offset), 0, POSIX_FADV_SEQUENTIAL);
    auto dst = open_copy_destination_blocking(destination, copy->offset == 0);
    if (!dst) return std::unexpected(CopyPublishError::io(dst.error()));
    copy->src = std::move(opened->fd);
    copy->dst = std::move(*dst);
    return copy;
}

// Copies chunks from the current offset: one when `single`, otherwise until
// the end, a stop, or a limit or inference pressure appearing on the limiter
// (pacing is then the async side's job). Writes go to explicit offsets, so a second writer of the
// same staging file rewrites the same bytes instead of appending them again.
Result copy_chunks(FileCopy& copy, bool single, const bandwidth::BandwidthLimiter* limiter,
                   const CopyProgressSink& sink) {
    ChunkCopier copier(copy.src.get(), copy.dst.get());
    while (copy.offset < copy.size) {
        if (copy.stop_flag && copy.stop_flag->load()) return {};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(copy.size - copy.offset, kCopyChunk));
        auto moved = copier.copy_blocking(copy.offset, want);
        if (!moved) return std::unexpected(CopyPublishError::io(moved.error().error));
        if (*moved == 0) {
            // The source shrank while being copied: it ends here, as a copy
            // to the end of the file would.
            copy.size = copy.offset;
            break;
        }
        copy.offset += *moved;
        if (sink) sink(CopyProgressEvent::Written, *moved);
        if (single) break;
        if (limiter != nullptr && bandwidth::bandwidth_limiter_paces(*limiter)) break;
    }
    return {};
}

bool is_paced(const bandwidth::BandwidthLimiter* limiter) {
    return limiter != nullptr && bandwidth::bandwidth_limiter_paces(*limiter);
}

asio::awaitable<Result> copy_one_file(SourceDir dir, stdfs::path source, stdfs::path destination,
                                      std::shared_ptr<bandwidth::BandwidthLimiter> limiter, CopyProgressSink sink) {
    // Unpaced, the whole file is one job: the open and every chunk, with the
    // stop flag read before each chunk.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto begin_job = [dir, source, destination, limiter, sink,
                      stop]() -> std::expected<std::shared_ptr<FileCopy>, CopyPublishError> {
        auto begun = begin_file_copy(dir, source, destination, sink);
        if (!begun || !*begun || is_paced(limiter.get())) return begun;
        auto copy = std::move(*begun);
        copy->stop_flag = stop;
        if (auto copied = copy_chunks(*copy, false, limiter.get(), sink); !copied)
            return std::unexpected(copied.error());
        return copy;
    };
    StopOnExit stop_on_exit{stop};
    auto begin_op = on_blocking_pool(std::move(begin_job));
    auto begun = co_await std::move(begin_op);
    if (!begun) co_return std::unexpected(begun.error());
    auto copy = std::move(*begun);
    if (!copy) co_return Result{};
    copy->stop_flag = stop;
    while (copy->offset < copy->size) {
        const bool paced = is_paced(limiter.get());
        if (paced) {
            const auto next = std::min<std::uint64_t>(copy->size - copy->offset, kCopyChunk);
            auto grant = bandwidth::bandwidth_limiter_acquire(*limiter, next);
            co_await std::move(grant);
        }
        auto chunk_job = [copy, paced, limiter, sink] { return copy_chunks(*copy, paced, limiter.get(), sink); };
        auto chunk_op = on_blocking_pool(std::move(chunk_job));
        auto copied = co_await std::move(chunk_op);
        if (!copied) co_return copied;
    }
    co_return Result{};
}

// Destinations of copy_repo_from_shared_cache being written in this process.
std::shared_ptr<rt::AsyncMutex> destination_lock(const stdfs::path& destination) {
    static KeyedLockRegistry registry;
    std::error_code ec;
    auto absolute = stdfs::absolute(destination, ec);
    const auto key = (ec ? destination : absolute).lexically_normal().string();
    // A poisoned map (an allocation failed mid-update) costs the in-process
    // serialisation, never the copy.
    if (auto lock = registry.acquire(key)) return *lock;
    return std::make_shared<rt::AsyncMutex>();
}

std::optional<std::string> read_identity(const stdfs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    fs::UniqueFd owned(fd);
    auto st = fs::fstat_fd(fd);
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > kIdentityMaxBytes)
        return std::nullopt;
    auto text = fs::read_fd(fd);
    if (!text) return std::nullopt;
    return std::string(text::trim(*text));
}

struct Prepared {
    bool same_directory = false;
    std::string revision;
};

// Steps up to the count of bytes already present.
std::expected<Prepared, CopyPublishError> prepare_staging(const stdfs::path& source, const stdfs::path& destination,
                                                          const CopyProgressSink& sink) {
    std::error_code ec_source, ec_destination;
    const auto canonical_source = stdfs::canonical(source, ec_source);
    const auto canonical_destination = stdfs::canonical(destination, ec_destination);
    if (!ec_source && !ec_destination && canonical_source == canonical_destination) return Prepared{true, {}};

    auto revision = hf_repo_ref_revision(source);
    if (!revision) return std::unexpected(CopyPublishError::failed("source repo has no valid revision"));
    const stdfs::path staging = destination.string() + std::string(kStagingInfix) + *revision;
    const auto identity_path = staging / kStagingIdentityName;

    if (auto st = lstat_entry(staging)) {
        const bool ours = S_ISDIR(st->st_mode) && read_identity(identity_path) == *revision;
        if (!ours) {
            std::error_code ec;
            stdfs::remove_all(staging, ec);
            if (ec) return std::unexpected(CopyPublishError::step("reset stale staging dir failed", from_ec(ec)));
            if (sink) sink(CopyProgressEvent::StagingReset, 0);
        }
    }
    std::error_code ec;
    stdfs::create_directories(staging, ec);
    if (ec) return std::unexpected(CopyPublishError::step("create staging dir failed", from_ec(ec)));
    fs::AtomicWriteOptions options;
    options.mode = 0644;
    options.create_parent = false;
    options.require_parent_sync = false;
    if (auto written = fs::atomic_write(identity_path, *revision, options); !written)
        return std::unexpected(CopyPublishError::step("write staging identity failed", written.error()));

    auto present = tree_bytes_present(source, staging, 0);
    if (!present) return std::unexpected(present.error());
    if (sink) sink(CopyProgressEvent::Present, *present);
    return Prepared{false, *revision};
}

bool is_empty_real_directory(const stdfs::path& path) {
    auto st = lstat_entry(path);
    if (!st || !S_ISDIR(st->st_mode)) return false;
    std::error_code ec;
    return stdfs::is_empty(path, ec) && !ec;
}

bool holds_revision(const stdfs::path& destination, const std::string& revision) {
    return hf_repo_has_snapshot(destination) && hf_repo_ref_revision(destination) == revision;
}

// Steps after the byte copy: drop the identity, then put the result in place.
Result finish_staging(const stdfs::path& destination, const std::string& revision) {
    const stdfs::path staging = destination.string() + std::string(kStagingInfix) + revision;
    if (::unlink((staging / kStagingIdentityName).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(CopyPublishError::step("remove staging identity failed", IoError::last_os_error()));

    std::error_code ec;
    if (lstat_entry(destination)) {
        if (hf_repo_has_snapshot(destination)) {
            auto held = hf_repo_ref_revision(destination);
            if (held != revision) return std::unexpected(CopyPublishError::conflict(held.value_or("unknown")));
            stdfs::remove_all(staging, ec);
            return {};
        }
        // An incomplete destination is ours to replace only when it carries
        // the ownership lock (or holds nothing); an operator's partial
        // download or a foreign folder stays as it is.
        if (!has_ownership_lock(destination) && !is_empty_real_directory(destination))
            return std::unexpected(CopyPublishError::message(std::string(kNotOwnedRefusal)));
        stdfs::remove_all(destination, ec);
        if (ec) return std::unexpected(CopyPublishError::step("remove incomplete destination failed", from_ec(ec)));
    }
    // The copied bytes and directories reach the disk before the tree takes
    // the repository's name, and the name before success is told: after a
    // crash a complete-looking repository never holds short files.
    if (auto flushed = fs::sync_tree(staging.string()); !flushed)
        return std::unexpected(CopyPublishError::step("flush staged dir failed", flushed.error()));
    stdfs::rename(staging, destination, ec);
    if (ec) {
        if (holds_revision(destination, revision)) {
            std::error_code ignored;
            stdfs::remove_all(staging, ignored);
            return {};
        }
        return std::unexpected(CopyPublishError::step("rename staged dir failed", from_ec(ec)));
    }
    if (auto flushed = fs::sync_directory(destination.parent_path()); !flushed)
        return std::unexpected(CopyPublishError::step("flush hub dir failed", flushed.error()));
    return {};
}

struct ListedDir {
    SourceDir dir;
    std::vector<ListedEntry> entries;
};

// Opens `source` (from `parent`, none at the top), lists it and recreates its
// links in `destination`.
std::expected<ListedDir, CopyPublishError> list_and_link(const SourceDir& parent, const stdfs::path& source,
                                                         const stdfs::path& destination, int depth,
                                                         CopiedLinks& links) {
    if (depth > kMaxTreeDepth) return std::unexpected(CopyPublishError::failed("source tree too deep"));
    if (auto made = ensure_real_directory(destination); !made)
        return std::unexpected(CopyPublishError::io(made.error()));
    // The top of the copied tree, `depth` levels up.
    stdfs::path root = source;
    for (int level = 0; level < depth; ++level) root = root.parent_path();
    auto dir = open_source_dir(parent, source);
    if (!dir) return std::unexpected(CopyPublishError::io(dir.error()));
    auto listed = list_source_dir(*dir);
    if (!listed) return std::unexpected(CopyPublishError::io(listed.error()));
    ListedDir out{std::move(*dir), {}};
    for (auto& entry : *listed) {
        if (entry.type == stdfs::file_type::symlink) {
            if (auto linked = copy_link(out.dir, root, source / entry.name, destination / entry.name, links); !linked)
                return std::unexpected(linked.error());
        } else {
            out.entries.push_back({std::move(entry.name), entry.type == stdfs::file_type::directory});
        }
    }
    return out;
}

}  // namespace

std::expected<std::uint64_t, CopyPublishError> tree_bytes_present(const stdfs::path& source,
                                                                  const stdfs::path& destination, int depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(CopyPublishError::failed("source tree too deep"));
    std::uint64_t total = 0;
    std::error_code ec;
    for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = entry_type(*it, ec);
        if (ec) break;
        const auto target = destination / it->path().filename();
        if (type == stdfs::file_type::directory) {
            auto st = lstat_entry(target);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            auto below = tree_bytes_present(it->path(), target, depth + 1);
            if (!below) return below;
            total = saturating_add(total, *below);
        } else if (type == stdfs::file_type::regular) {
            auto target_st = lstat_entry(target);
            if (!target_st) continue;
            auto source_st = lstat_entry(it->path());
            if (!source_st || !target_st || !S_ISREG(target_st->st_mode)) continue;
            total = saturating_add(total, static_cast<std::uint64_t>(std::min(source_st->st_size, target_st->st_size)));
        }
    }
    if (ec) return std::unexpected(CopyPublishError::io(from_ec(ec)));
    return total;
}

namespace {

// copy_tree_resumable below an open directory (`parent`; none at the top).
asio::awaitable<Result> copy_tree_at(SourceDir parent, stdfs::path source, stdfs::path destination,
                                     std::shared_ptr<bandwidth::BandwidthLimiter> limiter, CopyProgressSink sink,
                                     int depth, std::shared_ptr<CopiedLinks> links) {
    // Unpaced, one job lists the directory, makes its links and copies its
    // files, with the stop flag read before each file and chunk: a tree then
    // costs a trip to the blocking pool per directory, not per file. Files it
    // leaves (a limit appeared, or it stopped) are copied one by one below,
    // resuming from what already landed.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto list_job = [parent, source, destination, depth, limiter, sink, stop,
                     links]() -> std::expected<ListedDir, CopyPublishError> {
        auto listed = list_and_link(parent, source, destination, depth, *links);
        if (!listed) return listed;
        for (auto& entry : listed->entries) {
            if (entry.directory) continue;
            if (stop->load() || is_paced(limiter.get())) break;
            auto begun = begin_file_copy(listed->dir, source / entry.name, destination / entry.name, sink);
            if (!begun) return std::unexpected(begun.error());
            if (auto& copy = *begun) {
                copy->stop_flag = stop;
                if (auto copied = copy_chunks(*copy, false, limiter.get(), sink); !copied)
                    return std::unexpected(copied.error());
                if (copy->offset < copy->size) break;
            }
            entry.done = true;
        }
        return listed;
    };
    StopOnExit stop_on_exit{stop};
    auto list_op = on_blocking_pool(std::move(list_job));
    auto listed = co_await std::move(list_op);
    if (!listed) co_return std::unexpected(listed.error());
    const SourceDir dir = listed->dir;
    for (const auto& entry : listed->entries) {
        if (entry.done) continue;
        if (entry.directory) {
            auto below =
                copy_tree_at(dir, source / entry.name, destination / entry.name, limiter, sink, depth + 1, links);
            auto copied = co_await std::move(below);
            if (!copied) co_return copied;
        } else {
            auto file = copy_one_file(dir, source / entry.name, destination / entry.name, limiter, sink);
            auto copied = co_await std::move(file);
            if (!copied) co_return copied;
        }
    }
    co_return Result{};
}

}  // namespace

asio::awaitable<Result> copy_tree_resumable(stdfs::path source, stdfs::path destination,
                                            std::shared_ptr<bandwidth::BandwidthLimiter> limiter, CopyProgressSink sink,
                                            int depth) {
    auto links = std::make_shared<CopiedLinks>();
    auto tree = copy_tree_at(nullptr, source, destination, std::move(limiter), std::move(sink), depth, links);
    auto copied = co_await std::move(tree);
    if (!copied) co_return copied;
    // The copy holds the links just made and any an earlier attempt left
    // there: all of them are judged together before anything is published.
    auto check_job = [links, source, destination]() -> Result {
        if (auto present = links->add_present(destination); !present)
            return std::unexpected(CopyPublishError::io(present.error()));
        return links->check(source);
    };
    auto check_op = on_blocking_pool(std::move(check_job));
    co_return co_await std::move(check_op);
}

asio::awaitable<Result> copy_repo_from_shared_cache(stdfs::path source, stdfs::path destination,
                                                    std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
                                                    CopyProgressSink sink) {
    auto lock = destination_lock(destination);
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);

    auto prepare_job = [source, destination, sink] { return prepare_staging(source, destination, sink); };
    auto prepare_op = on_blocking_pool(std::move(prepare_job));
    auto prepared = co_await std::move(prepare_op);
    if (!prepared) co_return std::unexpected(prepared.error());
    if (prepared->same_directory) co_return Result{};

    const stdfs::path staging = destination.string() + std::string(kStagingInfix) + prepared->revision;
    auto tree = copy_tree_resumable(source, staging, limiter, sink, 0);
    auto copied = co_await std::move(tree);
    if (!copied) co_return copied;

    auto finish_job = [destination, revision = prepared->revision] { return finish_staging(destination, revision); };
    auto finish_op = on_blocking_pool(std::move(finish_job));
    co_return co_await std::move(finish_op);
}

namespace {

Result check_cancel(const LinkOrCopyContext& context) {
    if (context.cancel != nullptr && context.cancel->load()) return std::unexpected(CopyPublishError::cancelled());
    return {};
}

void report(const LinkOrCopyContext& context, std::uint64_t bytes) {
    if (context.reporter != nullptr && bytes > 0) context.reporter->add_bytes(kLinkingPhase, bytes, context.total);
}

Result copy_bytes(const OpenedSource& opened, const stdfs::path& destination, const LinkOrCopyContext& context) {
    auto dst = open_copy_destination_blocking(destination, true);
    if (!dst) return std::unexpected(CopyPublishError::io(dst.error()));
    ::posix_fadvise(opened.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    ChunkCopier copier(opened.fd.get(), dst->get());
    for (std::uint64_t offset = 0;;) {
        if (auto live = check_cancel(context); !live) return live;
        auto moved = copier.copy_blocking(offset, kCopyChunk);
        if (!moved) return std::unexpected(CopyPublishError::io(moved.error().error));
        if (*moved == 0) break;
        offset += *moved;
        report(context, *moved);
    }
    if (::fchmod(dst->get(), opened.mode) != 0) return std::unexpected(CopyPublishError::io(IoError::last_os_error()));
    return {};
}

// The link `name` of the open source directory `dir` recreated as `name` in
// the open destination directory `into`, with the same target text, and
// recorded in `links` under `relative` (its path below the copied tree's
// top), which judges it with the copy's other links once the copy is done.
Result copy_link_at(int dir, int into, const std::string& name, std::string relative, CopiedLinks& links) {
    auto text = read_link_at(dir, name.c_str());
    if (!text) return std::unexpected(CopyPublishError::io(text.error()));
    const std::string target = *text;
    links.add(std::move(relative), std::move(*text));
    if (::symlinkat(target.c_str(), into, name.c_str()) == 0) return {};
    if (errno == EEXIST) {
        // Whatever is there goes, an empty directory included; a failure
        // shows in the link's creation.
        if (::unlinkat(into, name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(into, name.c_str(), AT_REMOVEDIR);
        if (::symlinkat(target.c_str(), into, name.c_str()) == 0) return {};
    }
    return std::unexpected(CopyPublishError::io(IoError::last_os_error()));
}

// `relative` is the path of `source` below the top of the tree being copied,
// for the link rule ("" at the top); `parent` the open directory holding
// `source` and `into_parent` the one its copy goes in, none at the top.
Result link_or_copy_below(const std::string& relative, const SourceDir& parent, const stdfs::path& source,
                          int into_parent, const stdfs::path& destination, const LinkOrCopyContext& context,
                          CopiedLinks& links) {
    if (auto live = check_cancel(context); !live) return live;
    // The destination directory is made real first (a link or file found
    // there is replaced), and its entries are then made by its descriptor.
    fs::UniqueFd into;
    if (into_parent < 0) {
        if (auto made = ensure_real_directory(destination); !made)
            return std::unexpected(CopyPublishError::io(made.error()));
    } else {
        auto made = fs::open_directory_at(into_parent, destination.filename().native(), true,
                                          fs::NotADirectory::Replace);
        if (!made) return std::unexpected(CopyPublishError::io(made.error()));
        into = std::move(*made);
    }
    auto dir = open_source_dir(parent, source);
    if (!dir) return std::unexpected(CopyPublishError::io(dir.error()));
    auto listed = list_source_dir(*dir);
    if (!listed) return std::unexpected(CopyPublishError::io(listed.error()));
    if (into_parent < 0) {
        auto opened = fs::open_directory(destination.string());
        if (!opened) return std::unexpected(CopyPublishError::io(opened.error()));
        into = std::move(*opened);
    }
    const int from_fd = (*dir)->get();
    bool cross_device = false;
    for (const auto& entry : *listed) {
        if (auto live = check_cancel(context); !live) return live;
        const std::string below = relative.empty() ? entry.name : relative + "/" + entry.name;
        if (entry.type == stdfs::file_type::directory) {
            if (auto copied = link_or_copy_below(below, *dir, source / entry.name, into.get(),
                                                 destination / entry.name, context, links);
                !copied)
                return copied;
            continue;
        }
        if (entry.type == stdfs::file_type::symlink) {
            if (auto linked = copy_link_at(from_fd, into.get(), entry.name, below, links); !linked) return linked;
            continue;
        }
        // A file the listing calls regular is linked by its name at once and
        // what was linked checked after. Where that fails, the careful way:
        // opened first and linked by its descriptor, so what is linked or
        // copied is the regular file opened, whatever is swapped in under
        // its name since.
        if (entry.type == stdfs::file_type::regular && !cross_device) {
            auto linked = fs::link_listed_file_blocking(from_fd, into.get(), entry.name);
            if (linked) {
                report(context, *linked);
                continue;
            }
            // Across file systems no file of this directory links: each is
            // copied without trying again.
            cross_device = linked.error().code() == EXDEV;
        }
        const auto from = source / entry.name;
        auto opened = open_copy_source_at_blocking(from_fd, entry.name);
        if (!opened) {
            if (!opened.error()) return std::unexpected(not_regular(from));
            return std::unexpected(CopyPublishError::io(*opened.error()));
        }
        if (!cross_device) {
            auto link_opened = [&] { return fs::link_opened_file_blocking(opened->fd.get(), into.get(), entry.name); };
            // Whatever sits at the destination goes first: a byte copy
            // through an old hard link to the source would truncate the
            // source itself, and one through a planted link would write
            // wherever it points.
            auto linked = link_opened();
            if (!linked && linked.error().code() == EEXIST) {
                struct stat st {};
                if (::fstatat(into.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISDIR(st.st_mode)) {
                    if (::unlinkat(into.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
                        return std::unexpected(CopyPublishError::io(IoError::last_os_error()));
                }
                linked = link_opened();
            }
            if (linked) {
                report(context, opened->size);
                continue;
            }
        } else if (::unlinkat(into.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
            // Across file systems nothing was linked over an old entry; it
            // goes as it would before a link, so the copy below never
            // writes through an old hard link to the source.
            return std::unexpected(CopyPublishError::io(IoError::last_os_error()));
        }
        // A failed link may have left nothing there, or an entry that
        // could not be removed; the byte copy's open replaces a link or
        // other special entry it finds.
        if (auto copied = copy_bytes(*opened, destination / entry.name, context); !copied) return copied;
    }
    return {};
}

}  // namespace

Result link_or_copy_tree(const stdfs::path& source, const stdfs::path& destination, const LinkOrCopyContext& context) {
    CopiedLinks links;
    if (auto copied = link_or_copy_below({}, nullptr, source, -1, destination, context, links); !copied)
        return copied;
    auto checked = links.check(source);
    if (!checked) links.remove_from(destination);
    return checked;
}

}  // namespace corvane::cache
