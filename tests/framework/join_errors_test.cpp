/*
 * Checks how a failed blocking-pool join is turned into the error types its callers use. Two
 * constant joins, one cancelled and one panicked, go through each converter, and a last test lets
 * a job really throw under rt::blocking, so that the same conversion is seen end to end.
 */
#include "framework/join_errors.h"

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "handover/handover_error.h"
#include "rt/blocking.h"

namespace corvane {
namespace {

namespace asio = boost::asio;

const rt::JoinError kCancelled{rt::JoinError::Kind::Cancelled, std::string(rt::kBlockingJobFailed)};
const rt::JoinError kPanicked{rt::JoinError::Kind::Panicked, std::string(rt::kBlockingJobFailed)};

// The texts are the join's own in every error type; only a cancelled awaiter
// carries ECANCELED, so it stays distinguishable from a job that panicked.
TEST(JoinErrors, KeepTheTextAndTellCancelledFromPanicked) {
    EXPECT_EQ(io_error_from_join(kCancelled).code(), ECANCELED);
    EXPECT_EQ(io_error_from_join(kPanicked).code(), 0);
    for (const auto& join : {kCancelled, kPanicked}) {
        EXPECT_EQ(io_error_from_join(join).text(), rt::kBlockingJobFailed);
        // The worker error puts "io: " in front of the join's text, while the other two types
        // return it bare.
        EXPECT_EQ(worker_error_from_join(join).to_string(), "io: panicked or was cancelled");
        EXPECT_EQ(handover::handover_error_from_join(join).to_string(), rt::kBlockingJobFailed);
    }
    EXPECT_EQ(worker_error_from_join(kCancelled).os_error(), ECANCELED);
    EXPECT_EQ(worker_error_from_join(kPanicked).os_error(), 0);
}

TEST(JoinErrors, AJobThatThrowsComesBackAsTheCallersError) {
    auto outcome = test::run([]() -> asio::awaitable<std::expected<int, WorkerError>> {
        // The exception's own text, "bad sector", does not survive: the caller sees the join's
        // fixed text and os_error 0, as for kPanicked.
        auto job = []() -> std::expected<int, WorkerError> { throw std::runtime_error("bad sector"); };
        co_return co_await rt::blocking(std::move(job), worker_error_from_join);
    }());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), WorkerError::Kind::Io);
    EXPECT_EQ(outcome.error().os_error(), 0);
    EXPECT_EQ(outcome.error().to_string(), "io: panicked or was cancelled");
}

}  // namespace
}  // namespace corvane
