/*
 * Checks that surrounding whitespace is trimmed from signing key text, and that empty or blank
 * text yields no key.
 */
#include "release/signing_key.h"

#include <gtest/gtest.h>

namespace corvane::release {
namespace {

TEST(SharedSettings, SigningKeyTrimsAndBlankMeansNone) {
    EXPECT_EQ(signing_key_from_text(""), std::nullopt);
    EXPECT_EQ(signing_key_from_text(" \n\t"), std::nullopt);
    EXPECT_EQ(signing_key_from_text(" RWQkey \n"), "RWQkey");
}

}  // namespace
}  // namespace corvane::release
