// The failure classifier's patterns, compiled once per process.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane {

// The out-of-memory test of the failure classifier, compiled once.
const re2::RE2& oom_regex();
inline constexpr std::string_view kOomPattern = R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)";

}  // namespace corvane
