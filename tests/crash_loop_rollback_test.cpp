// The product executable, copied beside a rollback copy, rolls itself back on
// the third `run` within the crash-loop window and exits 70; `apply` counts no
// start and only refuses while the update is rolled back. The state directory
// is a temporary one bound at /var/lib/corvane inside a private mount
// namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <tuple>

#include "fixtures/isolated_worker.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "handover/update_marker.h"

namespace corvane {
namespace {

using handover::UpdateMarker;

// Wall-clock time, because the marker is written here and judged by another process.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A copy of the worker beside a rollback copy, and its state directory.
struct Install {
    // Must stay the first member: `state` and `exe` are initialised from it, in declaration order.
    test::TempDir dir;
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path exe = dir.path() / "bin" / "corvane-worker";
    // A script that exits 0 is easy to tell from the worker by its bytes, and running it could not
    // produce the expected status 70.
    std::string old_bytes = "#!/bin/sh\nexit 0\n";

    Install() {
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::create_directories(state);
        // The worker runs from this copy, so a rollback replaces a file in the temporary directory
        // and not the built binary.
        std::filesystem::copy_file(CORVANE_WORKER_BIN, exe);
        test::write_text(handover::rollback_backup_path(exe), old_bytes);
    }
    // ASSERT_TRUE returns from this helper alone; the failure is recorded, but the calling test
    // goes on.
    void write_marker(const UpdateMarker& marker) const {
        ASSERT_TRUE(handover::update_marker_write(handover::update_marker_path(state), marker));
    }
    std::optional<UpdateMarker> marker() const { return handover::update_marker_read(handover::update_marker_path(state)); }
    test::ProcessResult run(const std::string& command) const {
        test::ProcessOptions options;
        // Keeps the manifest and runtime paths inside the temporary directory, and handover or
        // service-manager variables of the surrounding session out of the run.
        options.env = {{"CRVN_HANDOVER_GENERATION", std::nullopt},
                       {"CRVN_RUNTIME_DIR", (dir.path() / "run").string()},
                       {"CRVN_MANIFEST_PATH", (dir.path() / "manifest.json").string()},
                       {"INVOCATION_ID", std::nullopt},
                       {"NOTIFY_SOCKET", std::nullopt}};
        return test::run_process(test::isolated_worker_argv({command}, {.state_dir = state, .executable = exe}),
                                 options);
    }
};

constexpr std::string_view kVersion = "20260101120000-0123456789abcdef0123456789abcdef01234567";

// Dates the update five seconds back, which puts it before the boots the tests record and well
// inside the 120 second window.
UpdateMarker fresh_marker(std::vector<std::uint64_t> boots) {
    const auto now = now_ms();
    return UpdateMarker{.state = "fresh",
                        .version = std::string(kVersion),
                        .updated_at_ms = now - 5000,
                        .boots = std::move(boots),
                        .rolled_back = false,
                        .rollback_reason = std::nullopt};
}

TEST(CrashLoopRollback, ThirdRunRestoresTheRollbackCopyAndExits70) {
    if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    Install install;
    const auto now = now_ms();
    // Two starts, 4 and 2 seconds ago, are on record; the run below is the third and trips the
    // limit.
    install.write_marker(fresh_marker({now - 4000, now - 2000}));
    const auto result = install.run("run");
    EXPECT_EQ(result.exit_code, 70) << result.err;
    EXPECT_EQ(test::read_text(install.exe), install.old_bytes);
    // The rollback copy is used up by the restore, so it must be gone from its old place.
    EXPECT_FALSE(std::filesystem::exists(handover::rollback_backup_path(install.exe)));
    const auto after = install.marker();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, "rolled_back");
    EXPECT_EQ(after->rollback_reason, "3 restarts within 120s of update to " + std::string(kVersion));
}

TEST(CrashLoopRollback, ApplyCountsNoStartAndRefusesOnlyARolledBackUpdate) {
    if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    Install install;
    // The executable is large under the sanitizers: its identity stands for its bytes.
    const auto identity = [&] {
        // Replacing the file by a rename would change the inode, and rewriting it in place would
        // change the modification time, so either shows up in the tuple.
        struct stat st {};
        ::stat(install.exe.c_str(), &st);
        return std::tuple(st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    const auto untouched = identity();
    const auto marker = fresh_marker({});
    install.write_marker(marker);
    // Three passes would reach the crash-loop limit if an apply counted as a start. Status 1 with
    // the manifest error shows that the guard let the command through.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // No manifest here: the apply itself fails, after the guard.
        const auto result = install.run("apply");
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find("cannot read manifest"), std::string::npos) << result.err;
    }
    // Comparing the whole marker proves that no boot was added and no state changed.
    EXPECT_EQ(install.marker(), marker);
    EXPECT_TRUE(identity() == untouched) << "the executable was replaced";
    EXPECT_TRUE(std::filesystem::exists(handover::rollback_backup_path(install.exe)));

    // The list of boots is still empty here, so the refusal below can come only from the
    // rolled-back state and not from a count of starts.
    auto rolled = marker;
    rolled.state = "rolled_back";
    rolled.rolled_back = true;
    rolled.rollback_reason = "worker handover was aborted by the operator";
    install.write_marker(rolled);
    const auto refused = install.run("apply");
    EXPECT_EQ(refused.exit_code, 70) << refused.err;
    EXPECT_NE(refused.err.find("[worker] rolled back after crash loop: worker handover was aborted by the operator\n"),
              std::string::npos)
        << refused.err;
    // Refusing is read-only: the marker and the executable stay as they were.
    EXPECT_EQ(install.marker(), rolled);
    EXPECT_TRUE(identity() == untouched) << "the executable was replaced";
}

}  // namespace
}  // namespace corvane
