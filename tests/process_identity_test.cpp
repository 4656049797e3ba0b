/*
 * Pins how a start token, pid and start time joined by a colon, is built from a stat line, and
 * that a process keeps one such string.
 */
#include "process_identity.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

namespace corvane {
namespace {

TEST(SharedSettings, ProcessStartTokenUsesTheLastParenthesisAndFallsBack) {
    std::string fields;
    // R is field 0 and 100 field 1, so field 19 holds 118.
    for (int i = 0; i < 25; ++i) fields += " " + std::to_string(100 + i);
    // State is field 0 after the name; start time is field 19.
    const std::string stat = "42 (evil) name) R" + fields;
    EXPECT_EQ(make_process_start_token(42, stat, 7), "42:118");
    EXPECT_EQ(make_process_start_token(42, std::string("42 (x) R 1 2"), 7), "42:7");
    EXPECT_EQ(make_process_start_token(42, std::nullopt, 99), "42:99");

    const std::string& token = process_start_token();
    EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + ":"));
    EXPECT_EQ(&process_start_token(), &token);
}

}  // namespace
}  // namespace corvane
