#include "failure_classifier.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/text.h"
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

namespace {

// Where `re` first finds `text`, as a byte offset.
std::optional<std::size_t> classifier_match_start(const re2::RE2& re, std::string_view text) {
    const re2::StringPiece subject(text.data(), text.size());
    re2::StringPiece found;
    if (!re.Match(subject, 0, subject.size(), re2::RE2::UNANCHORED, &found, 1)) return std::nullopt;
    // An empty match may carry no pointer of its own.
    if (found.data() == nullptr) return 0;
    return static_cast<std::size_t>(found.data() - subject.data());
}

}  // namespace

std::optional<FailureTextMatch> match_failure_text(std::string_view text,
                                                   std::span<const std::string_view> expressions) {
    const std::size_t tried = std::min(expressions.size(), kMaxClassifierExpressions);
    for (std::size_t i = 0; i < tried; ++i) {
        const std::string_view expression = expressions[i];
        if (expression.empty() || expression.size() > kMaxClassifierExpressionBytes) continue;
        // The same dialect the launch validation accepted the patterns in.
        re2::RE2::Options options(re2::RE2::Quiet);
        options.set_case_sensitive(false);
        const re2::RE2 compiled(re2::StringPiece(expression.data(), expression.size()), options);
        if (!compiled.ok()) continue;
        if (const auto start = classifier_match_start(compiled, text))
            return FailureTextMatch{i, failure_evidence_line(text, *start)};
    }
    if (const auto start = classifier_match_start(oom_regex(), text))
        return FailureTextMatch{std::nullopt, failure_evidence_line(text, *start)};
    return std::nullopt;
}

std::string failure_evidence_line(std::string_view text, std::size_t match_start) {
    match_start = std::min(match_start, text.size());
    const std::size_t before = match_start == 0 ? std::string_view::npos : text.rfind('\n', match_start - 1);
    const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t after = text.find('\n', match_start);
    const std::size_t end = after == std::string_view::npos ? text.size() : after;
    const std::string_view line = text::trim(text.substr(begin, end - begin));

    // Counted in characters; an invalid sequence (its maximal subpart) counts
    // as the one character a lossy reader would show for it, and no valid
    // sequence is ever split.
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < line.size() && chars < kEvidenceLineMaxChars; ++chars)
        cut += text::utf8_sequence(line.substr(cut)).length;
    return std::string(line.substr(0, cut));
}

}  // namespace corvane
