/*
 * Checks that the progress step of a hashing pass lets it go on until the cancel flag is set, with
 * a null flag counting as no cancel.
 */
#include "modules/weights/activity_progress.h"

#include <gtest/gtest.h>

namespace corvane::weights {
namespace {

TEST(ActivityProgressOrCancel, ACancelEndsTheHashingWithTheCancelledKind) {
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(activity_progress_or_cancel(&cancel, nullptr, 10, 100));
    EXPECT_TRUE(activity_progress_or_cancel(nullptr, nullptr, 10, 100));
    cancel = true;
    auto stopped = activity_progress_or_cancel(&cancel, nullptr, 0, 100);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), CopyError::Kind::Cancelled);
    EXPECT_EQ(stopped.error().display(), "Model transfer cancelled by the operator");
    // A cancel has no error category, unlike a real failure.
    EXPECT_FALSE(copy_error_category(stopped.error()));
}

}  // namespace
}  // namespace corvane::weights
