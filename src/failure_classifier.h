// The failure classifier: which of a list of expressions first finds a failure
// text, the built-in out-of-memory test behind them, and the line that shows
// the match. Expressions come from the controller, so they are only ever
// compiled by RE2 (linear-time matching, bounded memory), afresh for each
// classification and never past their length limit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane {

// The out-of-memory test of the failure classifier, compiled once.
const re2::RE2& oom_regex();
inline constexpr std::string_view kOomPattern = R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)";

// Expressions past this many are not tried; longer ones are skipped.
inline constexpr std::size_t kMaxClassifierExpressions = 32;
inline constexpr std::size_t kMaxClassifierExpressionBytes = 512;
// Characters (code points), not bytes.
inline constexpr std::size_t kEvidenceLineMaxChars = 300;

struct FailureTextMatch {
    // The index of the first expression that found the text; none when only
    // the built-in out-of-memory test did.
    std::optional<std::size_t> expression;
    std::string evidence_line;
};

// Tries the first kMaxClassifierExpressions expressions in order, each
// compiled case-insensitively; an empty one, one longer than
// kMaxClassifierExpressionBytes or one that does not compile is skipped (a
// caller skips an entry by passing it empty, so indices stay its own). None
// matching: the built-in out-of-memory test. None when nothing matched.
std::optional<FailureTextMatch> match_failure_text(std::string_view text,
                                                   std::span<const std::string_view> expressions);

// The line of `text` that holds `match_start` (from after the line feed before
// it to before the next line feed), trimmed of white space and cut to
// kEvidenceLineMaxChars characters on a character boundary.
std::string failure_evidence_line(std::string_view text, std::size_t match_start);

}  // namespace corvane
