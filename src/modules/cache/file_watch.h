// A recursive file watch on Linux inotify. One OS thread ("cache-watch")
// reads the kernel's events and hands each one's path, or an error, to the
// consumer through a bounded channel; it never waits for room.
//
//   auto channel = std::make_shared<FileWatchChannel>(kFileWatchChannelCapacity);
//   auto watch = RecursiveFileWatch::create_blocking(channel);
//   (*watch)->watch_recursive_blocking(hub);
//   while (auto item = co_await channel->pop()) ...         // paths or an error
//
// Every directory below a watched one gets its own watch as it appears, and
// the entries already inside it are reported too (they may predate the
// watch). Links are not followed. A lost event (the kernel's queue
// overflowed, or the channel was full) arrives as an error item, so the
// consumer always learns that something changed. Dropping the watch wakes
// the thread, joins it, removes every watch and closes the channel; items
// already in the channel stay readable. The join does not block for long
// (the thread waits only in poll(), which the wake-up ends), but it is a
// join all the same: drop the watch on the blocking pool, not on an async
// thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rt/queue.h"

namespace corvane::cache {

inline constexpr std::string_view kWatchLimitReached = "OS file watch limit reached.";
inline constexpr std::string_view kWatchPathMissing = "No path was found.";
inline constexpr std::string_view kWatchQueueOverflow = "file watch events were lost: the kernel's queue overflowed";
inline constexpr std::string_view kWatchChannelFull = "file watch events were lost: the consumer fell behind";
inline constexpr std::size_t kFileWatchChannelCapacity = 1024;

// The paths of one event in order, or the facility's error.
using FileWatchItem = std::expected<std::vector<std::filesystem::path>, std::string>;
using FileWatchChannel = rt::BoundedQueue<FileWatchItem>;

// The facility's text for an errno of inotify: ENOSPC and ENOENT have fixed
// texts, others the system's.
std::string file_watch_error_text(int error);

class RecursiveFileWatch {
public:
    // Opens the inotify instance and starts the reading thread.
    static std::expected<std::unique_ptr<RecursiveFileWatch>, std::string> create_blocking(
        std::shared_ptr<FileWatchChannel> channel);
    ~RecursiveFileWatch();
    RecursiveFileWatch(const RecursiveFileWatch&) = delete;
    RecursiveFileWatch& operator=(const RecursiveFileWatch&) = delete;

    // Watches `root` and every directory below it. Fails when `root` itself
    // cannot be watched or the watch limit is reached on the way down;
    // directories that vanish meanwhile are skipped.
    std::expected<void, std::string> watch_recursive_blocking(const std::filesystem::path& root);

    // The directories watched now, for inspection.
    std::size_t watched_count() const;

private:
    RecursiveFileWatch(int inotify_fd, int wake_fd, std::shared_ptr<FileWatchChannel> channel);
    void run();
    void handle_events(const char* buffer, std::size_t length);
    // Adds watches below `root` (inclusive); with `found` set, collects the
    // paths of every entry met. Returns the errno that stopped it, 0 if none.
    int add_tree_blocking(const std::filesystem::path& root, std::vector<std::filesystem::path>* found);
    void forget_tree(const std::filesystem::path& root);
    void emit(FileWatchItem item);

    const int inotify_fd_;
    const int wake_fd_;
    std::shared_ptr<FileWatchChannel> channel_;
    mutable std::mutex mutex_;
    std::map<int, std::filesystem::path> watches_;
    // Set when an item could not be queued; the next push that succeeds is
    // the error that says so. Only the reading thread touches it.
    bool loss_pending_ = false;
    std::jthread thread_;
};

}  // namespace corvane::cache
