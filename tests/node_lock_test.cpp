/*
 * Exercises the lock file that admits one corvane-worker at a time: taking it, refusing unsuitable
 * files, waiting for a holder to exit and asking whether this process owns it. acquire_node_lock
 * opens and locks the file and records the pid; the descriptor sits in a shared slot, and the lock
 * lasts while the slot has an owner. A replacement starts from a placeholder without a descriptor,
 * whose slot node_lock_replacement fills once its polling succeeds. Since flock works between
 * separate opens of a file, the tests can contend within one process as well as with a forked
 * child.
 */
#include "node_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/temp_dir.h"
#include "fs/file_io.h"
#include "rt/clock.h"
#include "rt/rt_test_support.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace corvane {
namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// lstat reports on the path itself, not on a link's target. A missing file gives 0, as the struct
// starts zeroed.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string failure_text(const std::filesystem::path& path, const std::string& cause) {
    return "cannot acquire the corvane-worker node lock at " + path.string() + ": " + cause;
}

TEST(NodeLock, TakesTheLockAndRecordsOnlyThePid) {
    test::TempDir dir;
    const auto path = dir.path() / "lock" / "corvane-worker.lock";
    std::filesystem::create_directories(path.parent_path());
    // Longer than a pid line, so a write without truncation would leave a tail after the pid and
    // fail the exact comparison.
    std::ofstream(path) << "a much longer text left by someone else\n";
    ::chmod(path.c_str(), 0600);

    auto lock = acquire_node_lock(path);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(read_all(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(path), 0644u) << "other permission bits are repaired";

    // A second descriptor, even in the same process, is excluded.
    auto again = acquire_node_lock(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), WorkerError::Kind::NodeLockHeld);
    EXPECT_EQ(again.error().to_string(),
              "another corvane-worker process is already running (node lock: " + path.string() + ")");
}

TEST(NodeLock, CreatesMissingParentsAndReleasesWithTheLastOwner) {
    test::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "corvane-worker.lock";
    {
        auto lock = acquire_node_lock(path);
        ASSERT_TRUE(lock);
        auto shared_slot = lock->slot();
        // Drops this NodeLock's share of the slot. The copy in shared_slot keeps the descriptor
        // open until the block ends, and the acquire after it must then succeed.
        lock.value() = NodeLock::placeholder(path);
        EXPECT_FALSE(acquire_node_lock(path)) << "the slot still holds the descriptor";
    }
    EXPECT_TRUE(acquire_node_lock(path));
}

TEST(NodeLock, PlantedFilesAreRefused) {
    test::TempDir dir;
    const auto target = dir.path() / "target";
    std::ofstream(target) << "x";

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        std::string cause;
    };
    // The first two are refused with a system error (ELOOP, EISDIR), the last two by what the
    // inode shows. The hard link is a regular file of the right owner, but its link count is 2.
    const Case cases[] = {
        {"symlink", [&](const auto& p) { std::filesystem::create_symlink(target, p); },
         "Too many levels of symbolic links (os error 40)"},
        {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, "Is a directory (os error 21)"},
        {"hard link", [&](const auto& p) { std::filesystem::create_hard_link(target, p); },
         "lock inode must have exactly one filesystem link"},
        {"fifo", [](const auto& p) { ::mkfifo(p.c_str(), 0644); }, "lock inode is not a regular file"},
    };
    for (const Case& c : cases) {
        const auto path = dir.path() / (std::string(c.name) + ".lock");
        c.plant(path);
        auto lock = acquire_node_lock(path);
        ASSERT_FALSE(lock) << c.name;
        EXPECT_EQ(lock.error().kind(), WorkerError::Kind::NodeLock) << c.name;
        EXPECT_EQ(lock.error().to_string(), failure_text(path, c.cause)) << c.name;
    }
    EXPECT_EQ(read_all(target), "x") << "nothing was written through the planted files";

    // parent_path() of "/" is "/" itself, not an empty path, so the root needs a refusal of its
    // own.
    auto root = acquire_node_lock("/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().to_string(), failure_text("/", "node lock path has no parent directory"));
}

TEST(NodeLock, ForeignOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    test::TempDir dir;
    const auto path = dir.path() / "corvane-worker.lock";
    std::ofstream(path) << "";
    // A regular file with one link and mode 0644 leaves the owner as the only ground for refusal.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    ::chmod(path.c_str(), 0644);
    auto lock = acquire_node_lock(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().to_string(), failure_text(path, "lock inode must be owned by root or the current user"));
}

TEST(NodeLock, ReadOnlyFallbackHoldsTheLockWithoutWritingThePid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto path = dir.path() / "corvane-worker.lock";
    std::ofstream(path) << "old\n";
    ::chmod(path.c_str(), 0644);
    // A user that may read but not write the root-owned file takes the lock
    // through a read-only descriptor.
    const pid_t child = ::fork();
    if (child == 0) {
        // Group ids go first, because a process that has given up root can no longer change them.
        // Status 3 marks a failed drop and 1 a refused lock; _exit keeps the child from running
        // the test's destructors, which would remove the directory under the parent.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        auto lock = acquire_node_lock(path);
        ::_exit(lock ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(path), "old\n");
}

// Holds the lock in a child process until told to let go.
class LockHolder {
public:
    // The pipe is the release signal: once the parent closes its write end, the child's read sees
    // end of file and the child exits, which drops its flock. The child must close its own copy of
    // the write end first, or that end of file would never come.
    explicit LockHolder(const std::filesystem::path& path) {
        int fds[2];
        ::pipe(fds);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            ::flock(fd, LOCK_EX);
            char c;
            (void)::read(fds[0], &c, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        release_fd_ = fds[1];
        // Wait until the child holds it.
        while (true) {
            // The probe may win the lock before the child does. It is destroyed at the end of each
            // turn, which lets the child's blocking flock through.
            auto probe = acquire_node_lock(path);
            if (!probe && probe.error().kind() == WorkerError::Kind::NodeLockHeld) break;
            ::usleep(5000);
        }
    }
    // Returns after the child has been reaped, so its lock is gone by then. The -1 makes the
    // destructor's second call do nothing.
    void release() {
        if (release_fd_ < 0) return;
        ::close(release_fd_);
        release_fd_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ~LockHolder() { release(); }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

TEST(NodeLock, ReplacementTakesOverOnceTheHolderExits) {
    test::TempDir dir;
    const auto path = dir.path() / "corvane-worker.lock";
    LockHolder holder(path);
    auto placeholder = NodeLock::placeholder(path);
    auto runtime = rt::Runtime::build(2);
    ASSERT_TRUE(runtime);
    rt::ManualClock clock;
    auto task = rt::spawn((*runtime)->executor(), node_lock_replacement(path, placeholder.slot(), clock));
    // Each sleep between polls is the replacement's word that an attempt found
    // the lock held; none may have taken it while the old holder lives.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // One sleeper means the attempt is over and the task is parked until the clock moves.
        // Watching is_finished as well ends the wait early if the task took the lock or gave up.
        ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1 || task.is_finished(); }));
        EXPECT_FALSE(task.is_finished());
        EXPECT_FALSE(placeholder.holds_descriptor()) << "polling while the old holder lives";
        clock.advance(std::chrono::milliseconds(100));
    }
    holder.release();
    // An attempt begun before the release still finds the lock held.
    ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1 || task.is_finished(); }));
    // If the last attempt lost the race with the release, one more poll is enough, since nobody
    // holds the lock now.
    if (!task.is_finished()) clock.advance(std::chrono::milliseconds(100));
    (*runtime)->block_on([&]() -> boost::asio::awaitable<void> { co_await task.join(); }());
    EXPECT_TRUE(placeholder.holds_descriptor());
    EXPECT_EQ(read_all(path), std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Tries the lock on a fresh descriptor without waiting and gives it back. False means held, or
// that the file can't be opened.
bool flock_free(const std::filesystem::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd.get(), LOCK_UN);
    return true;
}

TEST(NodeLockOwned, TrueOnlyWhileThisProcessHoldsTheLockItNames) {
    test::TempDir dir;
    const auto path = dir.path() / "corvane-worker.lock";
    {
        auto lock = acquire_node_lock(path);
        ASSERT_TRUE(lock) << lock.error().to_string();
        EXPECT_TRUE(node_lock_owned(path));
        EXPECT_TRUE(node_lock_owned(path)) << "asking does not change the answer";

        // Still locked by this process, but the file names someone else.
        std::ofstream(path, std::ios::trunc) << (::getpid() + 1) << "\n";
        // Truncating rewrites the same inode, so the flock stays and only the pid is wrong.
        EXPECT_FALSE(node_lock_owned(path));
        std::ofstream(path, std::ios::trunc) << "  " << ::getpid() << "  \n";
        EXPECT_TRUE(node_lock_owned(path)) << "white space around the pid is trimmed";
        // A parser that stops at the first non-digit would accept this; the whole trimmed text has
        // to be the pid.
        std::ofstream(path, std::ios::trunc) << ::getpid() << "x\n";
        EXPECT_FALSE(node_lock_owned(path));

        const auto link = dir.path() / "link.lock";
        std::filesystem::create_symlink(path, link);
        // Puts the right pid back, so that the link alone can make the answer false.
        std::ofstream(path, std::ios::trunc) << ::getpid() << "\n";
        EXPECT_FALSE(node_lock_owned(link)) << "a link to the held lock is not followed";
    }

    // Released: the file still names this process, yet nobody holds the lock,
    // and the check leaves it free.
    ASSERT_EQ(read_all(path), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(node_lock_owned(path));
    EXPECT_TRUE(flock_free(path));
    EXPECT_TRUE(acquire_node_lock(path));
}

TEST(NodeLockOwned, FalseForMissingAndPlantedFiles) {
    test::TempDir dir;
    EXPECT_FALSE(node_lock_owned(dir.path() / "missing.lock"));
    EXPECT_FALSE(node_lock_owned(dir.path())) << "a directory";
    const auto fifo = dir.path() / "fifo.lock";
    // A plain read-only open of a FIFO blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_FALSE(node_lock_owned(fifo)) << "a FIFO neither stalls the check nor counts";
}

}  // namespace
}  // namespace corvane
