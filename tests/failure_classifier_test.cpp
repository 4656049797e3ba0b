#include "failure_classifier.h"

#include <gtest/gtest.h>

#include <re2/re2.h>
#include <utility>

namespace corvane {
namespace {

TEST(SharedSettings, OomRegexMatchesWholeWordsInAnyCase) {
    EXPECT_EQ(kOomPattern.size(), 38u);
    // clang-format off
    const std::pair<const char*, bool> cases[] = {
        {"CUDA OOM while loading", true},   {"torch: Out Of Memory", true},
        {"out of gpu memory on card 3", true}, {"OUT OF GPU MEMORY", true},
        {"oom", true},                       {"room for more", false},
        {"oom2 marker", false},              {"zoom", false},
        {"out of  memory", false},           {"(oom)", true},
    };
    // clang-format on
    for (const auto& [text, expected] : cases) EXPECT_EQ(re2::RE2::PartialMatch(text, oom_regex()), expected) << text;
}

}  // namespace
}  // namespace corvane
