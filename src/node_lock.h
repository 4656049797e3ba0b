// The node lock: at most one worker daemon per node, proven by an exclusive
// advisory lock on a fixed file held for the daemon's whole life. A planted or
// tampered lock file (symbolic link, directory, hard link, foreign owner) is
// refused rather than used.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "fs/fd.h"
#include "node_lock_owner.h"
#include "rt/clock.h"

namespace corvane {

// The descriptor whose open file description holds the lock; shared so a
// handover replacement can put the descriptor into a placeholder taken
// earlier. The lock is released when the last owner drops it.
struct NodeLockSlot {
    std::mutex mutex;
    fs::UniqueFd fd;
};

class NodeLock {
public:
    NodeLock(std::filesystem::path path, fs::UniqueFd fd);
    // A placeholder without a descriptor, filled in later.
    static NodeLock placeholder(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    const std::shared_ptr<NodeLockSlot>& slot() const { return slot_; }
    bool holds_descriptor() const;
    // Moves the descriptor out, leaving this lock without one.
    fs::UniqueFd take_descriptor();

private:
    std::filesystem::path path_;
    std::shared_ptr<NodeLockSlot> slot_;
};

// In a handover replacement: polls every 100 ms until the old generation has
// released the lock, moves the descriptor into `slot`, tells systemd this is
// the main process and completes the handover record. A failure to take the
// lock other than "held" ends the process with status 70.
boost::asio::awaitable<void> node_lock_replacement(std::filesystem::path path, std::shared_ptr<NodeLockSlot> slot,
                                                   rt::Clock& clock);

// Takes the lock without blocking. Held by another open file description:
// the NodeLockHeld error; anything else that fails: NodeLock.
// Blocking: file I/O and flock(2).
std::expected<NodeLock, WorkerError> acquire_node_lock(const std::filesystem::path& path);

}  // namespace corvane
