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

TEST(ChildRun, UnboundedRunKeepsAllOutputAndTakesExtraEnvironment) {
    // 1 MiB kept whole; the extra variable replaces the inherited one and
    // reaches the child through its environment, not its arguments.
    ::setenv("CRVN_CHILD_RUN_PROBE", "inherited", 1);
    auto r = child_run_blocking(
        {"sh", "-c", "head -c 1048576 /dev/zero; printf '%s|%s' \"$CRVN_CHILD_RUN_PROBE\" \"$CRVN_CHILD_RUN_ADDED\" >&2"},
        {.deadline = std::nullopt,
         .output_cap = std::nullopt,
         .extra_env = {{"CRVN_CHILD_RUN_PROBE", "replaced"}, {"CRVN_CHILD_RUN_ADDED", "a b=c"}}});
    ::unsetenv("CRVN_CHILD_RUN_PROBE");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.size(), 1048576u);
    EXPECT_EQ(r->err, "replaced|a b=c");
    EXPECT_EQ(r->status, 0);
}

}  // namespace
}  // namespace corvane
