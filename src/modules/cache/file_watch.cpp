/*
 * Turns inotify's per-directory watches into a recursive watch that pushes changed paths, or error
 * texts, into a channel. Callers add trees from their own thread, while a dedicated thread polls
 * the inotify descriptor, translates events into paths and adds or drops watches as directories
 * come and go. The map from watch descriptor to path is shared by both and guarded by mutex_. An
 * eventfd wakes the thread for shutdown, which has to be joined before the descriptors close.
 */
#include "modules/cache/file_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "base/io_error.h"
#include "fs/path_within.h"
#include "rt/thread.h"

namespace corvane::cache {

namespace fsys = std::filesystem;

namespace {

// IN_MODIFY included: a model file copied in by hand is written for far
// longer than the quiet period before it is closed, and only its writes tell
// that the copy is still under way.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;
// How often the thread retries to tell of lost events while the channel is full.
constexpr int kLossRetryMillis = 100;

}  // namespace

std::string file_watch_error_text(int error) {
    if (error == ENOSPC) return std::string(kWatchLimitReached);
    if (error == ENOENT) return std::string(kWatchPathMissing);
    return IoError::from_errno(error).text();
}

std::expected<std::unique_ptr<RecursiveFileWatch>, std::string> RecursiveFileWatch::create_blocking(
    std::shared_ptr<FileWatchChannel> channel) {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return std::unexpected(file_watch_error_text(errno));
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(inotify_fd);
        return std::unexpected(file_watch_error_text(error));
    }
    // From here the object owns both descriptors. If the thread cannot start, the destructor
    // closes them and the channel, and skips the join.
    std::unique_ptr<RecursiveFileWatch> watch(new RecursiveFileWatch(inotify_fd, wake_fd, std::move(channel)));
    try {
        // The thread uses a raw pointer, which stays valid because the destructor joins before any
        // member goes away.
        watch->thread_ = rt::spawn_named_thread("cache-watch", [raw = watch.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return watch;
}

RecursiveFileWatch::RecursiveFileWatch(int inotify_fd, int wake_fd, std::shared_ptr<FileWatchChannel> channel)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), channel_(std::move(channel)) {}

RecursiveFileWatch::~RecursiveFileWatch() {
    if (thread_.joinable()) {
        // run never reads the eventfd, so it stays readable and the stop is seen even if the write
        // comes before the thread reaches poll.
        const std::uint64_t one = 1;
        // An eventfd write cannot fail short of a counter overflow.
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& [wd, path] : watches_) ::inotify_rm_watch(inotify_fd_, wd);
        watches_.clear();
    }
    ::close(inotify_fd_);
    ::close(wake_fd_);
    // Comes after the join, so the thread has made its last push by the time the channel closes.
    channel_->close();
}

std::size_t RecursiveFileWatch::watched_count() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

std::expected<void, std::string> RecursiveFileWatch::watch_recursive_blocking(const fsys::path& root) {
    struct stat st {};
    // lstat does not follow links, so a root that is a symbolic link is refused with ENOTDIR.
    if (::lstat(root.c_str(), &st) != 0) return std::unexpected(file_watch_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(file_watch_error_text(ENOTDIR));
    // The null list means that entries already present under the root are watched but not
    // reported.
    if (const int error = add_tree_blocking(root, nullptr); error != 0)
        return std::unexpected(file_watch_error_text(error));
    return {};
}

// Returns 0 or an errno value. Watches added before a failure stay in place, and found, when
// given, receives files as well as directories.
int RecursiveFileWatch::add_tree_blocking(const fsys::path& root, std::vector<fsys::path>* found) {
    using Id = std::pair<dev_t, ino_t>;
    std::set<Id> seen;
    // An explicit stack: no recursion depth to run out of.
    std::vector<fsys::path> pending{root};
    bool first = true;
    while (!pending.empty()) {
        fsys::path dir = std::move(pending.back());
        pending.pop_back();
        // The watch comes before the listing, so an entry created in between shows up in the
        // listing, as an event, or both. Listing first would miss entries created before the watch
        // existed.
        const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kEventMask);
        if (wd < 0) {
            const int error = errno;
            // A directory removed (or replaced by a file) before its watch
            // is simply gone; the root itself must be there.
            if ((error == ENOENT || error == ENOTDIR) && !first) continue;
            return error;
        }
        first = false;
        {
            std::lock_guard lock(mutex_);
            // inotify returns the same descriptor for a directory it already watches, so assigning
            // replaces an outdated path.
            watches_.insert_or_assign(wd, dir);
        }
        DIR* listing = ::opendir(dir.c_str());
        // A directory that cannot be listed keeps its own watch, but nothing below it is walked.
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            fsys::path child = dir / std::string(name);
            if (found != nullptr) found->push_back(child);
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            // Device and inode together identify a directory, so one reachable under two paths is
            // queued once.
            if (seen.insert({st.st_dev, st.st_ino}).second) pending.push_back(std::move(child));
        }
        ::closedir(listing);
    }
    return 0;
}

// inotify watches follow the directory itself, not its name, so after a move they would go on
// reporting under the old path. If the directory moved to a place inside the watched tree, the
// arrival event adds it again under its new path.
void RecursiveFileWatch::forget_tree(const fsys::path& root) {
    std::lock_guard lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (fs::is_within(it->second.native(), root.native())) {
            ::inotify_rm_watch(inotify_fd_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

void RecursiveFileWatch::emit(FileWatchItem item) {
    // The loss notice goes ahead of any newer item, so the reader learns of the gap before it sees
    // later changes. If the channel is still full, this item is lost too and the one pending
    // notice covers both.
    if (loss_pending_) {
        if (!channel_->try_push(FileWatchItem(std::unexpected(std::string(kWatchChannelFull))))) return;
        loss_pending_ = false;
    }
    // Only a full channel counts as a loss; a push refused for another reason leaves nothing to
    // report later.
    if (auto pushed = channel_->try_push(std::move(item)); !pushed && pushed.error().reason == rt::QueueError::Full)
        loss_pending_ = true;
}

void RecursiveFileWatch::run() {
    // Room for many events at once; new[] aligns for inotify's int members.
    constexpr std::size_t kBufferSize = 64 * 1024;
    const auto buffer = std::make_unique<char[]>(kBufferSize);
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // With a loss pending, the wait ends after 100 ms so the notice gets out even if no
        // further event arrives; otherwise it lasts until an event or the stop.
        const int ready = ::poll(fds, 2, loss_pending_ ? kLossRetryMillis : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            emit(std::unexpected(file_watch_error_text(errno)));
            return;
        }
        // Checked before the events, so shutdown does not wait for a busy tree to go quiet.
        if (fds[1].revents != 0) return;
        if (loss_pending_ && ready == 0) {
            if (channel_->try_push(FileWatchItem(std::unexpected(std::string(kWatchChannelFull)))))
                loss_pending_ = false;
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t length = ::read(inotify_fd_, buffer.get(), kBufferSize);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            emit(std::unexpected(file_watch_error_text(errno)));
            return;
        }
        handle_events(buffer.get(), static_cast<std::size_t>(length));
    }
}

void RecursiveFileWatch::handle_events(const char* buffer, std::size_t length) {
    std::size_t at = 0;
    // Records vary in length: a 16-byte header, then event.len bytes of name. A name padded to 16
    // bytes makes the next record start 32 bytes on.
    while (at + sizeof(inotify_event) <= length) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;
        if (at > length) break;
        // An overflow event carries watch descriptor -1, so it has to be handled before the
        // lookup, which would discard it.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            emit(std::unexpected(std::string(kWatchQueueOverflow)));
            continue;
        }
        fsys::path path;
        {
            std::lock_guard lock(mutex_);
            auto it = watches_.find(event.wd);
            // Events still queued for watches that forget_tree removed end here, including the
            // IN_IGNORED that each removal causes.
            if (it == watches_.end()) continue;
            // The kernel has already dropped this watch, for example because its directory was
            // deleted, so only the map entry remains to be erased.
            if ((event.mask & IN_IGNORED) != 0) {
                watches_.erase(it);
                continue;
            }
            // Copied so the lock can be released here; forget_tree and add_tree_blocking below
            // take mutex_ themselves.
            path = it->second;
        }
        // The name is NUL-padded to event.len bytes.
        if (event.len > 0) path /= std::string(name, ::strnlen(name, event.len));
        const bool directory = (event.mask & IN_ISDIR) != 0;
        if (directory && (event.mask & IN_MOVED_FROM) != 0) forget_tree(path);
        emit(std::vector<fsys::path>{path});
        // A new directory may have been filled before its watch existed. After mkdir -p a/b/c only
        // a may raise an event, and the walk finds b and c and reports them.
        if (directory && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            std::vector<fsys::path> inside;
            const int error = add_tree_blocking(path, &inside);
            // Sent even when the walk failed, so entries found before the error are still
            // reported.
            if (!inside.empty()) emit(std::move(inside));
            // ENOENT and ENOTDIR mean the new directory has already gone or been replaced, which
            // is no error. Others, such as the watch limit, leave part of the tree unwatched, and
            // the reader is told.
            if (error != 0 && error != ENOENT && error != ENOTDIR) emit(std::unexpected(file_watch_error_text(error)));
        }
    }
}

}  // namespace corvane::cache
