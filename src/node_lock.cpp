/*
 * Takes an exclusive flock on the node's lock file and keeps the descriptor that carries it in a
 * mutex-guarded slot. acquire_node_lock opens and locks the file, then checks the locked inode and
 * records the pid; an early return closes the descriptor and so gives the lock up again.
 * node_lock_replacement repeats that attempt on a blocking thread while the lock is held
 * elsewhere, then moves the descriptor into the caller's slot. Only after that does it report to
 * systemd, complete the handover record and raise the committed flag, in that order.
 */
#include "node_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "framework/join_errors.h"
#include "fs/file_io.h"
#include "handover/claim.h"
#include "handover/flags.h"
#include "handover/handover_error.h"
#include "handover/systemd.h"
#include "log.h"
#include "rt/blocking.h"

namespace corvane {

namespace {

// Carries the system's error text, while invalid() below carries a fixed refusal; both use the
// node_lock kind, which the replacement loop treats as final instead of retrying.
WorkerError lock_failure(const std::filesystem::path& path, const IoError& e) {
    return WorkerError::node_lock(path.string(), e.text());
}

WorkerError invalid(const std::filesystem::path& path, const char* text) {
    return WorkerError::node_lock(path.string(), text);
}

// Replaces the file's content with "<pid>\n". Permission problems are not
// fatal: the lock is what matters, the pid only helps operators.
std::expected<void, IoError> record_holder(int fd) {
    // The duplicate shares the caller's open file description, so closing it on return does not
    // release the flock.
    fs::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!dup.valid()) return std::unexpected(IoError::last_os_error());
    // Emptied first because a shorter pid would leave old digits behind: "99\n" written over
    // "12345\n" gives "99\n45\n", which node_lock_owned does not accept as a pid.
    if (::ftruncate(dup.get(), 0) != 0) return std::unexpected(IoError::last_os_error());
    if (::lseek(dup.get(), 0, SEEK_SET) < 0) return std::unexpected(IoError::last_os_error());
    if (auto w = fs::write_all(dup.get(), fmt::format("{}\n", ::getpid())); !w) return w;
    while (::fdatasync(dup.get()) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
    return {};
}

}  // namespace

// Each constructed lock gets a slot of its own, but copies share it, so taking the descriptor
// through one copy empties them all.
NodeLock::NodeLock(std::filesystem::path path, fs::UniqueFd fd)
    : path_(std::move(path)), slot_(std::make_shared<NodeLockSlot>()) {
    slot_->fd = std::move(fd);
}

NodeLock NodeLock::placeholder(std::filesystem::path path) { return NodeLock(std::move(path), fs::UniqueFd()); }

bool NodeLock::holds_descriptor() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->fd.valid();
}

fs::UniqueFd NodeLock::take_descriptor() {
    std::lock_guard lock(slot_->mutex);
    return std::move(slot_->fd);
}

std::expected<NodeLock, WorkerError> acquire_node_lock(const std::filesystem::path& path) {
    // A path such as "/run/lock/" is refused here, as its trailing slash leaves no file name.
    if (!path.has_filename() || path == path.root_path())
        return std::unexpected(invalid(path, "node lock path has no parent directory"));
    // A bare file name lives in the current directory.
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(lock_failure(path, IoError::from_errno(ec.value())));
    }

    bool read_only = false;
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    // flock needs no write access, so a file this user may only read, such as root's at mode 0644,
    // can still be locked.
    if (!fd.valid() && (errno == EACCES || errno == EPERM)) {
        fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        read_only = true;
    }
    if (!fd.valid()) return std::unexpected(lock_failure(path, IoError::last_os_error()));

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(WorkerError::node_lock_held(path.string()));
        return std::unexpected(lock_failure(path, IoError::last_os_error()));
    }

    // The checks use the descriptor, after locking, so they describe the very inode that is
    // locked, whatever the path names by now.
    auto st = fs::fstat_fd(fd.get());
    if (!st) return std::unexpected(lock_failure(path, st.error()));
    if (!S_ISREG(st->st_mode)) return std::unexpected(invalid(path, "lock inode is not a regular file"));
    if (st->st_nlink != 1) return std::unexpected(invalid(path, "lock inode must have exactly one filesystem link"));
    // The umask can narrow the mode passed to open: under 077 a new file starts as 0600. The
    // second fstat confirms that the change took effect.
    if ((st->st_mode & 07777) != 0644) {
        if (::fchmod(fd.get(), 0644) != 0) return std::unexpected(lock_failure(path, IoError::last_os_error()));
        st = fs::fstat_fd(fd.get());
        if (!st) return std::unexpected(lock_failure(path, st.error()));
        if ((st->st_mode & 07777) != 0644) return std::unexpected(invalid(path, "lock inode mode must be 0644"));
    }
    if (!fs::owned_by_root_or_euid(*st))
        return std::unexpected(invalid(path, "lock inode must be owned by root or the current user"));

    // A descriptor opened read-only cannot take the pid; the lock itself holds.
    if (!read_only) {
        // Any other error, such as a full disk, fails the call, and the lock is released as fd is
        // destroyed.
        if (auto r = record_holder(fd.get()); !r && r.error().code() != EACCES && r.error().code() != EPERM)
            return std::unexpected(lock_failure(path, r.error()));
    }
    return NodeLock(path, std::move(fd));
}

boost::asio::awaitable<void> node_lock_replacement(std::filesystem::path path, std::shared_ptr<NodeLockSlot> slot,
                                                   rt::Clock& clock) {
    constexpr std::string_view kTarget = "corvane_worker";
    for (;;) {
        // Copies the path, because each round of the loop builds a new attempt from it.
        auto attempt = [path] { return acquire_node_lock(path); };
        auto outcome = co_await rt::spawn_blocking(std::move(attempt));
        std::string failure;
        if (!outcome) {
            failure = std::string(rt::kBlockingJobFailed);
        } else if (!*outcome && (*outcome).error().kind() == WorkerError::Kind::NodeLockHeld) {
            // A held lock is the expected state until the old generation exits, so the number of
            // retries has no limit.
            co_await clock.sleep_for(std::chrono::milliseconds(100));
            continue;
        } else if (!*outcome) {
            failure = (*outcome).error().to_string();
        } else {
            // Moving the descriptor keeps its file description open, so the lock is never free
            // between the temporary NodeLock and the slot.
            auto fd = (**outcome).take_descriptor();
            std::lock_guard lock(slot->mutex);
            slot->fd = std::move(fd);
        }
        if (!failure.empty()) {
            CRVN_ERROR(kTarget, "replacement could not acquire the node lock after old generation exit",
                       {"error", failure});
            ::_exit(70);
        }
        break;
    }

    auto notify = [] { return handover::systemd_main_pid_handover(::getpid()); };
    // A failure here is only logged: the lock is already held, and the handover record can still
    // be completed.
    if (auto told = co_await rt::blocking(std::move(notify), handover::handover_error_from_join); !told) {
        CRVN_ERROR(kTarget, "replacement acquired the node lock but could not refresh systemd MainPID",
                   {"error", told.error().to_string()});
    }
    auto complete = [] { return handover::handover_replacement_record(handover::HandoverState::Complete); };
    auto completed = co_await rt::blocking(std::move(complete), handover::handover_error_from_join);
    if (!completed) {
        CRVN_ERROR(kTarget, "replacement owns the node lock but could not complete its handover record",
                   {"error", completed.error().to_string()});
        // The committed flag stays unset on this path, although the slot keeps the lock.
        co_return;
    }
    // Release order lets a thread that reads true with an acquire load also see the filled slot.
    handover::handover_committed().store(true, std::memory_order_release);
}

}  // namespace corvane
