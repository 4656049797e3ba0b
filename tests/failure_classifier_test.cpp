/*
 * Exercises the path from a failure text to its classification. A caller's expressions are tried
 * in list order, a built-in out-of-memory test comes last, and the line holding the match is
 * returned as evidence. The tests start with the bare pattern, go on to match_failure_text, and
 * end by calling failure_evidence_line directly with byte offsets, where line choice, trimming and
 * cutting can be checked without any matching. They share no state, so their order does not
 * matter.
 */
#include "failure_classifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

namespace corvane {
namespace {

// PartialMatch looks anywhere in the text, so word boundaries alone decide the near misses: a
// digit is a word character, which is why "oom2" fails while "(oom)" passes. The double space in
// "out of  memory" shows that the words must be separated by exactly one.
TEST(SharedSettings, OomRegexMatchesWholeWordsInAnyCase) {
    // Pins the length of the pattern text, so an edit that changes it fails here even if the cases
    // below still pass.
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

// Indices refer to the caller's list, whatever entries were skipped on the way.
TEST(FailureTextMatch, FirstUsableExpressionInOrderThenTheBuiltInTest) {
    // The 6 is the length of "engine", so this expression is exactly kMaxClassifierExpressionBytes
    // long and over_limit is one byte longer. Both would match an "engine" followed by enough
    // characters, so only the length rule can explain why the second is passed over.
    const std::string at_limit = "engine" + std::string(kMaxClassifierExpressionBytes - 6, '.');
    const std::string over_limit = "engine" + std::string(kMaxClassifierExpressionBytes - 5, '.');
    // A full list of expressions that never match. Replacing its last entry puts the only match at
    // the highest index still tried; appending one puts it just past that, where it must be
    // ignored.
    std::vector<std::string> misses(kMaxClassifierExpressions, "never-in-the-text");
    std::vector<std::string> thirty_third = misses;
    thirty_third.push_back("engine");
    std::vector<std::string> thirty_second = misses;
    thirty_second.back() = "engine";

    // Negative values cannot collide with an index into the expression list, so one int can hold
    // the three kinds of outcome.
    constexpr int kNoMatch = -2, kBuiltIn = -1;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expressions;
        int want;  // the expression's index, kBuiltIn or kNoMatch
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"the first match wins over later ones", "engine failed: bad arg", {"nothing", "bad arg", "engine"}, 1},
        {"case does not matter", "CUDA ERROR: illegal address", {"cuda error"}, 0},
        {"an inline flag is accepted", "Unsupported Quantization", {"(?i)unsupported quant"}, 0},
        {"an empty entry keeps its place", "bad arg", {"", "bad arg"}, 1},
        {"an expression that does not compile is skipped", "bad (arg", {"bad (arg", "arg"}, 1},
        {"an expression of the byte limit is tried", "engine" + std::string(600, 'x'), {at_limit}, 0},
        {"one byte over the limit is skipped", "engine" + std::string(600, 'x'), {over_limit, "x+"}, 1},
        {"the 32nd expression is tried", "engine", thirty_second, static_cast<int>(kMaxClassifierExpressions) - 1},
        {"the 33rd expression is never tried", "engine", thirty_third, kNoMatch},
        {"out of memory without an expression", "torch: CUDA out of memory", {}, kBuiltIn},
        {"the built-in test behind non-matching ones", "OOM killer", {"segfault"}, kBuiltIn},
        {"an expression before the built-in test", "OOM: bad arg", {"bad arg"}, 0},
        {"nothing matches", "segmentation fault", {"bad arg"}, kNoMatch},
        {"zoom is not oom", "zoom out", {}, kNoMatch},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The views borrow from c.expressions, which outlives the call.
        std::vector<std::string_view> views(c.expressions.begin(), c.expressions.end());
        const std::optional<FailureTextMatch> got = match_failure_text(c.text, views);
        // No result at all differs from a result without an index: the latter means the built-in
        // test matched. Comparing presence first also makes the dereferences below valid.
        ASSERT_EQ(got.has_value(), c.want != kNoMatch);
        if (!got) continue;
        if (c.want == kBuiltIn)
            EXPECT_EQ(got->expression, std::nullopt);
        else
            EXPECT_EQ(got->expression, std::optional<std::size_t>(static_cast<std::size_t>(c.want)));
    }
}

// The expression and the built-in test match at different places, "CUDA error" and "out of
// memory", but on the same line, so both must give the same evidence. The leading spaces, the
// trailing space and the carriage return are trimmed away.
TEST(FailureTextMatch, TheEvidenceIsTheMatchedLine) {
    const std::string text = "loading weights\n  [rank0] CUDA error: out of memory \r\nexiting\n";
    const std::vector<std::string_view> expressions = {"cuda error"};
    const auto by_expression = match_failure_text(text, expressions);
    ASSERT_TRUE(by_expression);
    EXPECT_EQ(by_expression->evidence_line, "[rank0] CUDA error: out of memory");
    const auto built_in = match_failure_text(text, {});
    ASSERT_TRUE(built_in);
    EXPECT_EQ(built_in->evidence_line, "[rank0] CUDA error: out of memory");
}

// match_start is a byte offset, while the limit of 300 counts characters. For example, 400
// two-byte characters are 800 bytes and are cut to 600 bytes, not 300.
TEST(FailureEvidenceLine, TheLineAroundTheMatchTrimmedAndCut) {
    std::string accents;
    for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";  // é
    // 299 one-byte letters plus the three-byte 300th character make 302 bytes, the length expected
    // after the cut.
    std::string mixed = std::string(299, 'a') + "\xE2\x82\xAC" + "tail";  // the 300th character is €
    std::string broken;
    // Each two-byte fragment lacks its third byte and counts as one character, so 300 of them keep
    // 600 bytes. The 301st and the final "x" fall beyond the limit.
    for (int i = 0; i < 301; ++i) broken += "\xE2\x82";  // a sequence cut short, 301 times
    broken += "x";
    struct Case {
        const char* name;
        std::string text;
        std::size_t match_start;
        std::string want;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"a single line", "  error here  ", 2, "error here"},
        {"the first line", "first error\nsecond", 0, "first error"},
        {"the last line without a line feed", "one\ntwo\nlast error", 9, "last error"},
        {"a middle line of CRLF text", "one\r\n\tmiddle error\r\nthree", 7, "middle error"},
        {"a match at the start of a line", "one\nerror two\n", 4, "error two"},
        {"a match starting on a line feed ends that line", "one\ntwo", 3, "one"},
        {"a start past the end is the last line", "one\ntwo", 99, "two"},
        {"an empty line", "one\n\ntwo", 4, ""},
        {"ASCII cut at 300", std::string(350, 'b'), 0, std::string(300, 'b')},
        {"cut at 300 characters, not bytes", accents, 10, accents.substr(0, 600)},
        {"a multibyte 300th character is kept whole", mixed, 0, mixed.substr(0, 302)},
        {"an invalid sequence counts as one character", broken, 0, broken.substr(0, 600)},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_evidence_line(c.text, c.match_start), c.want);
    }
}

}  // namespace
}  // namespace corvane
