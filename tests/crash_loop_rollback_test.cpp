// The product executable, copied beside a rollback copy, rolls itself back on
// the third start within the crash-loop window and exits 70, in `run` and in
// `apply` alike. The state directory is a temporary one bound at
// /var/lib/corvane inside a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "fixtures/isolated_worker.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "handover/update_marker.h"

namespace corvane {
namespace {

using handover::UpdateMarker;

TEST(CrashLoopRollback, RunAndApplyRestoreTheRollbackCopyAndExit70) {
    if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    for (const std::string command : {"run", "apply"}) {
        SCOPED_TRACE(command);
        test::TempDir dir;
        const auto state = dir.path() / "state";
        const auto exe = dir.path() / "bin" / "corvane-worker";
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::create_directories(state);
        std::filesystem::copy_file(CORVANE_WORKER_BIN, exe);
        const std::string old_bytes = "#!/bin/sh\nexit 0\n";
        test::write_text(handover::rollback_backup_path(exe), old_bytes);

        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        UpdateMarker marker{.state = "fresh",
                            .version = "20260101120000-0123456789abcdef0123456789abcdef01234567",
                            .updated_at_ms = now - 5000,
                            .boots = {now - 4000, now - 2000},
                            .rolled_back = false,
                            .rollback_reason = std::nullopt};
        ASSERT_TRUE(handover::update_marker_write(handover::update_marker_path(state), marker));

        test::ProcessOptions options;
        options.env = {{"CRVN_HANDOVER_GENERATION", std::nullopt},
                       {"CRVN_RUNTIME_DIR", (dir.path() / "run").string()},
                       {"CRVN_MANIFEST_PATH", (dir.path() / "manifest.json").string()},
                       {"INVOCATION_ID", std::nullopt},
                       {"NOTIFY_SOCKET", std::nullopt}};
        const auto result =
            test::run_process(test::isolated_worker_argv({command}, {.state_dir = state, .executable = exe}), options);
        EXPECT_EQ(result.exit_code, 70) << result.err;
        EXPECT_EQ(test::read_text(exe), old_bytes);
        EXPECT_FALSE(std::filesystem::exists(handover::rollback_backup_path(exe)));
        const auto after = handover::update_marker_read(handover::update_marker_path(state));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, "rolled_back");
        EXPECT_EQ(after->rollback_reason, "3 restarts within 120s of update to " + marker.version);
    }
}

}  // namespace
}  // namespace corvane
