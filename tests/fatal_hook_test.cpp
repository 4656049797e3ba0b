/*
 * Checks that an internal failure is logged and filed in the process-wide error report queue,
 * whether it escapes a plain thread or a spawned task. A failure on a thread ends the process, so
 * those tests run in a death-test child and report through its exit code and stderr. A failure in
 * a task must leave the process running, so that test reads the queue directly.
 */
#include "fatal_hook.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/runtime.h"
#include "framework/error_report.h"
#include "log.h"
#include "rt/task.h"

namespace corvane {
namespace {

// Stands in for the default handling that runs after the hook: it exits with
// 42 only when the failure was already filed as expected.
void exit_42_if_filed(const std::string& message) {
    // A terminate handler is a plain function pointer and its lambda cannot capture, so the
    // expected message is kept in a static.
    static std::string expected;
    expected = message;
    std::set_terminate([] {
        // The queue must hold exactly one report. GoogleTest runs suites named *DeathTest first,
        // so the report that the task test below files is not yet there for a forked child to
        // inherit.
        const auto snap = error_report_queue().snapshot();
        const bool filed = snap && snap->size() == 1 && (*snap)[0].category == ErrorCategory::Unhandled &&
                           (*snap)[0].name == "panic" && (*snap)[0].message == expected &&
                           (*snap)[0].frames.size() == 1;
        std::_Exit(filed ? 42 : 43);
    });
}

TEST(FatalHookDeathTest, UncaughtPanicIsLoggedAndFiledBeforeTheDefaultHandling) {
    EXPECT_EXIT(
        {
            exit_42_if_filed("invariant broke");
            log::init_logging();
            install_panic_hook();
            std::thread([] { panic("invariant broke"); }).join();
        },
        testing::ExitedWithCode(42), "internal failure.*invariant broke.*fatal_hook_test.cpp:[0-9]+");
}

// A thrown int carries no text, so the report falls back to the message "panic" but must still
// have one frame.
TEST(FatalHookDeathTest, NonTextPayloadIsReportedAsPanic) {
    EXPECT_EXIT(
        {
            exit_42_if_filed("panic");
            log::init_logging();
            install_panic_hook();
            std::thread([] { throw 5; }).join();
        },
        testing::ExitedWithCode(42), "internal failure");
}

TEST(FatalHook, TaskFailuresAreFiledAndTheProcessGoesOn) {
    install_panic_hook();
    // The co_return is never reached, but it makes the lambda a coroutine. Without it the panic
    // would be thrown by the call to body() itself instead of inside the spawned task.
    auto body = []() -> boost::asio::awaitable<int> {
        panic("task invariant");
        co_return 1;
    };
    auto outcome = test::run([&]() -> boost::asio::awaitable<bool> {
        auto handle = rt::spawn(test::test_runtime().executor(), body());
        auto joined = co_await handle.join();
        co_return !joined.has_value();
    }());
    EXPECT_TRUE(outcome);
    const auto snap = error_report_queue().snapshot();
    ASSERT_TRUE(snap);
    // Searches by message because other tests in the same process may have filed reports in this
    // shared queue.
    const auto it =
        std::find_if(snap->begin(), snap->end(), [](const auto& r) { return r.message == "task invariant"; });
    ASSERT_NE(it, snap->end());
    EXPECT_EQ(it->name, "panic");
    ASSERT_EQ(it->frames.size(), 1u);
    EXPECT_NE(it->frames[0].find("fatal_hook_test.cpp:"), std::string::npos);
}

// The message comes from the Panic itself, from what() for other standard exceptions, and is the
// fixed word "panic" for anything else.
TEST(FatalHook, DescribesPanicsOtherExceptionsAndNonExceptions) {
    const auto p = describe_panic(std::make_exception_ptr(Panic("x", std::source_location::current())));
    EXPECT_EQ(p.message, "x");
    EXPECT_NE(p.location.find("fatal_hook_test.cpp:"), std::string::npos);
    EXPECT_EQ(describe_panic(std::make_exception_ptr(std::runtime_error("y"))).message, "y");
    EXPECT_EQ(describe_panic(std::make_exception_ptr(42)).message, "panic");
}

}  // namespace
}  // namespace corvane
