// Data renamed into a cache is on disk before it takes its name: the copy
// from a shared cache, the link or copy from another cache disk and the
// publication of staged files each run in a child traced by strace, and the
// trace must show every copied file flushed before the rename that publishes
// it, and the hub flushed after a repository's rename.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/publish.h"
#include "modules/cache/shared_copy.h"
#include "modules/staging/stage_model.h"

namespace corvane::staging {
namespace {

namespace fsys = std::filesystem;

using corvane::test::kRepo;
using corvane::test::kFolder;
using corvane::test::kRev;
constexpr const char* kScratchEnv = "CORVANE_DURABLE_SCRATCH";

fsys::path scratch() {
    const char* dir = std::getenv(kScratchEnv);
    return dir == nullptr ? fsys::path() : fsys::path(dir);
}

// --- what the traced children do (run only through the tests below) --------

TEST(DurableRenameChild, DISABLED_CopyFromSharedCache) {
    const fsys::path dir = scratch();
    ASSERT_FALSE(dir.empty());
    const auto source = test::write_hub_repo(dir / "shared", kRepo, kRev, test::small_model_files());
    auto copied = test::run(
        cache::copy_repo_from_shared_cache(source.folder, dir / "primary" / "hub" / kFolder, nullptr, nullptr));
    ASSERT_TRUE(copied) << copied.error().display();
}

TEST(DurableRenameChild, DISABLED_LinkFromAnotherDisk) {
    const fsys::path dir = scratch();
    ASSERT_FALSE(dir.empty());
    // Byte copies, the case a crash can shorten: the other disk is /dev/shm.
    test::TempDir other(fsys::path("/dev/shm"));
    const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
    fsys::create_directories(dir / "primary" / "hub");
    auto linked = link_referenced_repo(source.folder, dir / "primary" / "hub" / kFolder, {});
    ASSERT_TRUE(linked) << linked.error().display();
    ASSERT_TRUE(*linked);
}

TEST(DurableRenameChild, DISABLED_PublishStagedFiles) {
    const fsys::path dir = scratch();
    ASSERT_FALSE(dir.empty());
    const fsys::path staging = dir / "primary" / "hub" / ".staging-tmp" / kFolder / kRev;
    test::write_text(staging / "a.bin", std::string(5000, 'a'));
    test::write_text(staging / "sub" / "b.bin", std::string(7000, 'b'));
    auto published = test::run(cache::plan_publish_into_cache(
        staging, {{"a.bin", 5000}, {"sub/b.bin", 7000}}, dir / "primary" / "hub" / kFolder, kRev));
    ASSERT_TRUE(published) << published.error();
}

// Enough files for the flushes to run several at a time.
constexpr int kManyStagedFiles = 150;

TEST(DurableRenameChild, DISABLED_PublishManyStagedFiles) {
    const fsys::path dir = scratch();
    ASSERT_FALSE(dir.empty());
    const fsys::path staging = dir / "primary" / "hub" / ".staging-tmp" / kFolder / kRev;
    std::vector<cache::PlannedFile> planned;
    for (int i = 0; i < kManyStagedFiles; ++i) {
        const std::string name = fmt::format("{}/f{:03}.bin", i % 2 == 0 ? "even" : "odd", i);
        test::write_text(staging / name, std::string(100 + i, 'x'));
        planned.push_back({name, static_cast<std::uint64_t>(100 + i)});
    }
    auto published =
        test::run(cache::plan_publish_into_cache(staging, planned, dir / "primary" / "hub" / kFolder, kRev));
    ASSERT_TRUE(published) << published.error();
}

// --- the traces ----------------------------------------------------------------

fsys::path self_executable() { return fsys::read_symlink("/proc/self/exe"); }

// The flush and rename calls of one child, one per line, with the path of
// every descriptor shown (strace -y).
std::vector<std::string> traced(const std::string& child, const fsys::path& dir) {
    const fsys::path log = dir / "trace.txt";
    // LeakSanitizer cannot run under ptrace: a sanitizer build's child leaves
    // leak checking to the untraced runs.
    const std::string command = fmt::format(
        "ASAN_OPTIONS=\"${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0\" {}={} strace -f -qq -y -e signal=none -e trace=fsync,syncfs,rename,renameat,renameat2 -o {} {} "
        "--gtest_also_run_disabled_tests --gtest_filter=DurableRenameChild.{} >{} 2>&1",
        kScratchEnv, dir.string(), log.string(), self_executable().string(), child, (dir / "child.txt").string());
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << test::read_text(dir / "child.txt");
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One traced call of a child whose threads each wrote their own trace
// (strace -ff -ttt -T), so that no call is split across lines: its start and
// end in seconds and its text.
struct TimedCall {
    double start = 0;
    double end = 0;
    std::string text;
};

std::vector<TimedCall> traced_per_thread(const std::string& child, const fsys::path& dir) {
    const fsys::path logs = dir / "traces";
    fsys::create_directories(logs);
    const std::string command = fmt::format(
        "ASAN_OPTIONS=\"${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0\" {}={} strace -ff -ttt -T -qq -y -e "
        "signal=none -e trace=fsync,syncfs,rename,renameat,renameat2 -o {} {} "
        "--gtest_also_run_disabled_tests --gtest_filter=DurableRenameChild.{} >{} 2>&1",
        kScratchEnv, dir.string(), (logs / "trace").string(), self_executable().string(), child,
        (dir / "child.txt").string());
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << test::read_text(dir / "child.txt");
    std::vector<TimedCall> calls;
    for (const auto& entry : fsys::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            const auto took = line.rfind('<');
            if (space == std::string::npos || took == std::string::npos || line.back() != '>') continue;
            TimedCall call;
            call.start = std::stod(line.substr(0, space));
            call.end = call.start + std::stod(line.substr(took + 1));
            call.text = line.substr(space + 1);
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

// The first line at or after `from` holding every one of `parts`; npos when none.
std::size_t find_line(const std::vector<std::string>& lines, std::vector<std::string> parts, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const auto& part : parts) all = all && lines[i].find(part) != std::string::npos;
        if (all) return i;
    }
    return std::string::npos;
}

std::string fsync_of(const fsys::path& path) { return fmt::format("<{}>) = 0", path.string()); }

// Every regular file of `published` (the tree after the rename) was flushed
// under its staged name before line `rename_at`, and the hub after it.
void expect_flushed_around_rename(const std::vector<std::string>& lines, const fsys::path& staging,
                                  const fsys::path& published, std::size_t rename_at) {
    ASSERT_NE(rename_at, std::string::npos);
    int files = 0;
    for (const auto& entry : fsys::recursive_directory_iterator(published)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        ++files;
        const fsys::path staged = staging / fsys::relative(entry.path(), published);
        const std::size_t flushed = find_line(lines, {"fsync(", fsync_of(staged)});
        EXPECT_LT(flushed, rename_at) << staged;
    }
    EXPECT_GE(files, 4);
    EXPECT_LT(find_line(lines, {"fsync(", fsync_of(staging)}), rename_at) << "the staging directory itself";
    EXPECT_NE(find_line(lines, {"fsync(", fsync_of(published.parent_path())}, rename_at), std::string::npos)
        << "the hub after the rename";
}

class DurableRename : public ::testing::Test {
protected:
    void SetUp() override {
        if (::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
        // The paths strace prints must be the ones compared below.
        dir_ = fsys::canonical(scratch_.path());
    }
    test::TempDir scratch_;
    fsys::path dir_;
};

TEST_F(DurableRename, ACopyFromASharedCacheIsFlushedBeforeItsRename) {
    const auto lines = traced("DISABLED_CopyFromSharedCache", dir_);
    const fsys::path repo = dir_ / "primary" / "hub" / kFolder;
    const fsys::path staging = repo.string() + ".staging-tmp-" + kRev;
    expect_flushed_around_rename(lines, staging, repo,
                                 find_line(lines, {"rename", staging.string() + "\"", "\"" + repo.string() + "\""}));
}

TEST_F(DurableRename, ALinkOrCopyFromAnotherDiskIsFlushedBeforeItsRename) {
    const auto lines = traced("DISABLED_LinkFromAnotherDisk", dir_);
    const fsys::path repo = dir_ / "primary" / "hub" / kFolder;
    const fsys::path staging = repo.string() + ".staging-tmp";
    expect_flushed_around_rename(lines, staging, repo,
                                 find_line(lines, {"rename", staging.string() + "\"", "\"" + repo.string() + "\""}));
}

// One syncfs, then each staged file fsynced on its own (a write-back error
// an earlier syncfs saw would pass the syncfs unseen), all before the first
// file takes its published name.
TEST_F(DurableRename, APublicationFlushesEachStagedFileAfterTheSyncfs) {
    const auto lines = traced("DISABLED_PublishStagedFiles", dir_);
    const fsys::path staging = dir_ / "primary" / "hub" / ".staging-tmp" / kFolder / kRev;
    const std::size_t syncfs = find_line(lines, {"syncfs("});
    ASSERT_NE(syncfs, std::string::npos);
    const std::size_t first_rename = find_line(lines, {"rename", "\"a.bin\""});
    ASSERT_NE(first_rename, std::string::npos);
    for (const fsys::path& staged : {staging / "a.bin", staging / "sub" / "b.bin"}) {
        const std::size_t flushed = find_line(lines, {"fsync(", fsync_of(staged)}, syncfs);
        EXPECT_LT(flushed, first_rename) << staged;
    }
}

// Many staged files are flushed several at a time: still each one after the
// syncfs has begun and done before the first file takes its published name.
// Then every folder naming what was placed is flushed after the last file's
// rename and before refs/main names the revision.
TEST_F(DurableRename, APublicationOfManyFilesFlushesEachBeforeAnyRename) {
    const auto calls = traced_per_thread("DISABLED_PublishManyStagedFiles", dir_);
    const fsys::path staging = dir_ / "primary" / "hub" / ".staging-tmp" / kFolder / kRev;
    std::optional<double> syncfs;
    std::optional<double> first_rename;
    for (const auto& call : calls) {
        if (call.text.starts_with("syncfs(")) syncfs = std::min(syncfs.value_or(call.start), call.start);
        if (call.text.starts_with("rename") && call.text.find(".bin\"") != std::string::npos)
            first_rename = std::min(first_rename.value_or(call.start), call.start);
    }
    ASSERT_TRUE(syncfs);
    ASSERT_TRUE(first_rename);
    for (int i = 0; i < kManyStagedFiles; ++i) {
        const fsys::path staged = staging / fmt::format("{}/f{:03}.bin", i % 2 == 0 ? "even" : "odd", i);
        const auto flushed = std::find_if(calls.begin(), calls.end(), [&](const TimedCall& call) {
            return call.text.starts_with("fsync(") && call.text.find(fsync_of(staged)) != std::string::npos &&
                   call.start >= *syncfs;
        });
        ASSERT_NE(flushed, calls.end()) << staged;
        EXPECT_LE(flushed->end, *first_rename) << staged;
    }

    double last_file_rename = 0;
    std::optional<double> ref_rename;
    for (const auto& call : calls) {
        if (!call.text.starts_with("rename")) continue;
        if (call.text.find(".bin\"") != std::string::npos) last_file_rename = std::max(last_file_rename, call.end);
        if (call.text.find(std::string(cache::kPublishRefName)) != std::string::npos) ref_rename = call.start;
    }
    ASSERT_TRUE(ref_rename);
    const fsys::path repo = dir_ / "primary" / "hub" / kFolder;
    const fsys::path snapshot = repo / "snapshots" / kRev;
    for (const fsys::path& folder :
         {repo.parent_path(), repo, repo / "snapshots", snapshot, snapshot / "even", snapshot / "odd"}) {
        const bool flushed = std::any_of(calls.begin(), calls.end(), [&](const TimedCall& call) {
            return call.text.starts_with("fsync(") && call.text.find(fsync_of(folder)) != std::string::npos &&
                   call.start >= last_file_rename && call.end <= *ref_rename;
        });
        EXPECT_TRUE(flushed) << folder;
    }
}

}  // namespace
}  // namespace corvane::staging
