#include "failure_classifier.h"

#include <re2/re2.h>

#include "fatal_hook.h"

namespace corvane {

const re2::RE2& oom_regex() {
    static const re2::RE2* compiled = [] {
        auto* re = new re2::RE2(re2::StringPiece(kOomPattern.data(), kOomPattern.size()), re2::RE2::Quiet);
        if (!re->ok()) panic("static OOM regex");
        return re;
    }();
    return *compiled;
}

}  // namespace corvane

namespace corvane {

std::optional<FailureTextMatch> match_failure_text(std::string_view, std::span<const std::string_view>) {
    return std::nullopt;
}

std::string failure_evidence_line(std::string_view, std::size_t) { return {}; }

}  // namespace corvane
