/*
 * Checks two ways of writing a whole file: atomic_write, which fills a staged file and renames it
 * over the target, and write_new_file, which tries numbered names until one is free. Tests plant
 * files, links or directories at the names involved, then check content, type and mode, and that
 * nothing staged is left over. Write errors are provoked in a forked child under a file size
 * limit, and the child reports through its exit code.
 */
#include "fs/file_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fixtures/temp_dir.h"

namespace corvane::fs {
namespace {

namespace stdfs = std::filesystem;
using corvane::test::TempDir;

// Follows links, and returns an empty string for a file that cannot be opened, so it does not tell
// a missing file from an empty one.
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Truncates an existing file and writes through links, so call it before a link is planted at the
// same path.
void put_text(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Uses lstat, so a link is reported as a link. Comparing with S_IFREG plus the mode thus checks
// the file type and the permission bits at once.
mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

// Restores the process umask when the test ends.
class ScopedUmask {
public:
    // umask() returns the mask it replaces, which is the value to put back. The mask belongs to
    // the whole process, so it affects files made by other code while this object lives.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    // A copy would restore the old mask a second time, at the end of its own life.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

TEST(AtomicWrite, ReplacesTheTargetWithTheRequestedModeWhateverTheUmask) {
    TempDir dir;
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // A daemon's usual umask would narrow 0644, and 0777 would leave nothing.
    const Case cases[] = {{077, 0644}, {0777, 0640}, {0, 0600}, {022, 0604}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
        const auto target = dir.path() / "state.json";
        // The old text is longer, so writing over it without truncation would leave a tail. The
        // 0666 set next matches no case, so a mode inherited from the old file would show.
        put_text(target, "old content, longer than the new one");
        ::chmod(target.c_str(), 0666);
        {
            // The mask covers the write alone and is back to normal before the checks run.
            ScopedUmask mask(c.umask);
            auto written = atomic_write(target, "new", {.mode = c.mode});
            ASSERT_TRUE(written) << written.error().text();
        }
        EXPECT_EQ(slurp(target), "new");
        // Under umask 077 a file created with 0644 ends up 0600, so finding 0644 shows that the
        // mode is set independently of the mask.
        EXPECT_EQ(mode_of(target), S_IFREG | c.mode);
        EXPECT_FALSE(stdfs::exists(dir.path() / "state.json.tmp"));
    }
}

TEST(AtomicWrite, StaleOrPlantedStagedFilesAreReplacedWithoutFollowingLinks) {
    TempDir dir;
    const auto victim = dir.path() / "victim";
    const auto absent = dir.path() / "never-created";
    struct Case {
        const char* name;
        // A std::function and not a plain function pointer, because two of the lambdas capture
        // local paths.
        std::function<void(const stdfs::path&)> plant;
    };
    const Case cases[] = {
        {"sibling left by a crash",
         [](const stdfs::path& p) {
             // Made read-only next, so an ordinary user could not reopen it for writing; the stale
             // file has to be removed and created anew.
             put_text(p, "half a write");
             ::chmod(p.c_str(), 0444);
         }},
        {"link to a file", [&](const stdfs::path& p) { stdfs::create_symlink(victim, p); }},
        // Creating through a dangling link would make its target.
        {"dangling link", [&](const stdfs::path& p) { stdfs::create_symlink(absent, p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_text(victim, "keep me");
        const auto target = dir.path() / "cert.pem";
        const auto staged = dir.path() / "cert.pem.tmp";
        c.plant(staged);
        auto written = atomic_write(target, "fresh", {.mode = 0600});
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(slurp(target), "fresh");
        // Also shows that the staged file's earlier 0444 did not carry over.
        EXPECT_EQ(mode_of(target), S_IFREG | 0600);
        // The link itself is examined. A plain exists() follows links and would report a dangling
        // one as gone while it was still there.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staged)));
        EXPECT_EQ(slurp(victim), "keep me");
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(absent)));
        // The next case starts without a target again.
        stdfs::remove(target);
    }

    // The same holds for a staged path of the caller's choosing, and a link at
    // the target is replaced, not written through.
    const auto target = dir.path() / "manifest.json";
    const auto staged = dir.path() / ".manifest.json.1.tmp";
    stdfs::create_symlink(victim, staged);
    // Staged path and target both lead to victim, so following either link would change its
    // content.
    stdfs::create_symlink(victim, target);
    auto written = atomic_write(target, "{}", {.staged_path = staged});
    ASSERT_TRUE(written) << written.error().text();
    // No mode was given, so this pins the default of 0600.
    EXPECT_EQ(mode_of(target), S_IFREG | 0600);
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staged)));
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoStagedFile) {
    TempDir dir;
    {
        // rename() cannot put a file over a directory that holds something.
        const auto target = dir.path() / "busy";
        stdfs::create_directories(target / "inside");
        auto written = atomic_write(target, "x");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), EISDIR);
        // The full text is pinned: it names the failed step, both paths and the system error.
        EXPECT_EQ(written.error().text(),
                  "rename " + target.string() + ".tmp to " + target.string() + ": Is a directory (os error 21)");
        // The content had already been staged when the rename failed, so the staged file must be
        // cleaned up.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target.string() + ".tmp")));
        EXPECT_TRUE(stdfs::is_directory(target / "inside"));
    }
    {
        // A directory at the staged path is nobody's stale file: it is left alone.
        const auto target = dir.path() / "blocked";
        put_text(target, "old");
        stdfs::create_directory(target.string() + ".tmp");
        auto written = atomic_write(target, "new");
        ASSERT_FALSE(written);
        // The failing step is the removal of the staged path, so the write stops before the target
        // is touched.
        EXPECT_EQ(written.error().text(), "remove stale " + target.string() + ".tmp: Is a directory (os error 21)");
        EXPECT_EQ(slurp(target), "old");
        EXPECT_TRUE(stdfs::is_directory(target.string() + ".tmp"));
    }
    {
        const auto target = dir.path() / "missing" / "file";
        // Without parent creation the write fails and leaves no directory. The same target
        // succeeds below with default options, which create the parent.
        auto written = atomic_write(target, "x", {.create_parent = false});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), ENOENT);
        EXPECT_FALSE(stdfs::exists(dir.path() / "missing"));
        ASSERT_TRUE(atomic_write(target, "x"));
        EXPECT_EQ(slurp(target), "x");
    }
}

TEST(AtomicWrite, AFailedWriteRemovesTheStagedFile) {
    TempDir dir;
    const auto target = dir.path() / "identity.json";
    put_text(target, "old");
    // A file size limit makes the write itself fail; it is set in a child so
    // the test process keeps its own limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Four bytes are allowed and ten are written. Going past the limit raises SIGXFSZ, which
        // would end the process, so it is ignored above and the write fails with EFBIG instead.
        // The first four bytes may still be stored, so a short write must not count as success.
        const rlimit limit{4, 4};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        auto written = atomic_write(target, "0123456789");
        // The child leaves through _exit, which runs no destructors, so the temporary directory it
        // shares with the parent is not torn down here. Assertion failures would not reach the
        // parent either, hence the numbered codes.
        if (written) ::_exit(11);
        if (written.error().text() != "write " + target.string() + ".tmp: File too large (os error 27)") ::_exit(12);
        if (::access((target.string() + ".tmp").c_str(), F_OK) == 0) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code means something only after a normal exit; a child ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: the write succeeded, 12: another error, "
                                         "13: the staged file was left";
    EXPECT_EQ(slurp(target), "old");
}

// Callers whose staged names are unique per write keep what they find at a
// taken one and move on to another name themselves.
TEST(AtomicWrite, ATakenStagedPathCanBeLeftAlone) {
    TempDir dir;
    const auto victim = dir.path() / "victim";
    put_text(victim, "keep me");
    const auto target = dir.path() / "corpus.jsonl";
    const auto staged = dir.path() / "corpus.jsonl.tmp-1";
    stdfs::create_symlink(victim, staged);
    // Starts as a value other than the expected Stage, so the check below proves that the call set
    // it.
    AtomicWriteStep step = AtomicWriteStep::Write;
    auto written =
        atomic_write(target, "new", {.staged_path = staged, .failed_step = &step, .replace_stale_staged = false});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), EEXIST);
    EXPECT_EQ(step, AtomicWriteStep::Stage);
    // The link is neither removed nor followed, in contrast to the default handling tested
    // earlier.
    EXPECT_TRUE(stdfs::is_symlink(staged));
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_FALSE(stdfs::exists(target));
}

TEST(WriteNewFile, TakesTheFirstFreeNameWithoutFollowingLinks) {
    TempDir dir;
    const auto victim = dir.path() / "victim";
    const auto absent = dir.path() / "never-created";
    put_text(victim, "keep me");
    // Counting starts at 0, and a link, a dangling link and a file take numbers 0 to 2, so the
    // first free name is run-3.
    stdfs::create_symlink(victim, dir.path() / "run-0");
    // Creating through a dangling link would make its target.
    stdfs::create_symlink(absent, dir.path() / "run-1");
    put_text(dir.path() / "run-2", "an earlier run");
    auto name_for = [](unsigned n) { return "run-" + std::to_string(n); };
    {
        // A mask of 0777 would strip each permission bit from a newly created file, so the 0700
        // checked below must be set explicitly.
        ScopedUmask mask(0777);
        auto written = write_new_file(dir.path(), name_for, "bytes", {.mode = 0700});
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(*written, dir.path() / "run-3");
    }
    EXPECT_EQ(slurp(dir.path() / "run-3"), "bytes");
    EXPECT_EQ(mode_of(dir.path() / "run-3"), S_IFREG | 0700);
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_EQ(slurp(dir.path() / "run-2"), "an earlier run");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(absent)));

    // The names of the bound all taken: EEXIST, nothing changed.
    NewFileStep step = NewFileStep::Write;
    // Four attempts cover run-0 to run-3, and run-3 was taken by the write above. The search stops
    // there, which is why run-4 must not exist.
    auto full = write_new_file(dir.path(), name_for, "more", {.attempts = 4, .failed_step = &step});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code(), EEXIST);
    EXPECT_EQ(step, NewFileStep::Create);
    EXPECT_EQ(slurp(dir.path() / "run-3"), "bytes");
    EXPECT_FALSE(stdfs::exists(dir.path() / "run-4"));

    // The step still holds Create from the call before, so OpenDirectory can only come from this
    // one.
    auto missing = write_new_file(dir.path() / "gone", name_for, "x", {.failed_step = &step});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(step, NewFileStep::OpenDirectory);
}

TEST(WriteNewFile, AFailedWriteRemovesTheFile) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        NewFileStep step = NewFileStep::Create;
        // The name function ignores its number and offers the same name each time; it is free, so
        // the first attempt creates it and the failure comes from writing.
        auto written = write_new_file(dir.path(), [](unsigned) { return std::string("job.json"); }, "0123456789",
                                      {.failed_step = &step});
        if (written) ::_exit(11);
        // The step must have moved on from its initial Create, which separates a failed write from
        // a failed creation.
        if (step != NewFileStep::Write || written.error().code() != EFBIG) ::_exit(12);
        // A cut-off file left here would hold the name and could pass for a complete one.
        if (::access((dir.path() / "job.json").c_str(), F_OK) == 0) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: the write succeeded, 12: another error, "
                                         "13: the file was left";
}

}  // namespace
}  // namespace corvane::fs
