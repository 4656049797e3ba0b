#include "child_run.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ChildRun, CapturesBothStreamsAndTheStatus) {
    auto r = child_run_blocking({"sh", "-c", "echo out; echo err >&2; read line || echo no-input; exit 3"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "out\nno-input\n");
    EXPECT_EQ(r->err, "err\n");
    // Arguments are passed as they are, never through a shell.
    auto literal = child_run_blocking({"printf", "%s|", "a b", "$HOME", "`x`"});
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->out, "a b|$HOME|`x`|");
}

TEST(ChildRun, OutputIsCappedButDrained) {
    // 1 MiB written: the child must not stall on a full pipe.
    auto r = child_run_blocking({"sh", "-c", "head -c 1048576 /dev/zero; echo done >&2"}, {.output_cap = 1000});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_EQ(r->err, "done\n");
}

TEST(ChildRun, DeadlineKillsAndMissingProgramFails) {
    auto hung = child_run_blocking({"sleep", "30"}, {.deadline = std::chrono::milliseconds(100)});
    EXPECT_EQ(hung.error(), "sleep did not finish within 100ms");
    auto silent = child_run_blocking({"sh", "-c", "exec >&- 2>&-; sleep 30"}, {.deadline = std::chrono::seconds(1)});
    EXPECT_EQ(silent.error(), "sh did not finish within 1s");
    auto missing = child_run_blocking({"/nonexistent/tool"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("/nonexistent/tool: ")) << missing.error();
    auto killed = child_run_blocking({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status, 128 + 9);
}

}  // namespace
}  // namespace corvane
