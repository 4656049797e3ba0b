/*
 * Checks, cuts, trims, splits, folds and percent-decodes byte strings that are expected to hold
 * UTF-8 but may not. Validation, lossy conversion and trimming walk the text through
 * utf8_sequence, so they agree on where a sequence ends. The functions keep no state; trim and
 * utf8_prefix return views into their argument, which must outlive the result.
 */
#include "base/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace corvane::text {

namespace {

bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto sequence = utf8_sequence(bytes.substr(at));
        if (!sequence.valid) {
            // A well-begun sequence cut off by the end of the text is incomplete
            // rather than invalid.
            const auto lead = static_cast<unsigned char>(bytes[at]);
            // The lead byte alone is not enough: "abc" followed by E2 82 breaks at index 3 with
            // length 2, which reaches the end at 5, so it is incomplete. With another "a" behind
            // it the same bytes are invalid.
            if (lead >= 0xC2 && lead <= 0xF4 && at + sequence.length == bytes.size())
                return fmt::format("incomplete utf-8 byte sequence from index {}", at);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", sequence.length, at);
        }
        at += sequence.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto seq = utf8_sequence(s);
        if (seq.valid)
            out.append(s.substr(0, seq.length));
        else
            out += "\xEF\xBF\xBD";
        // A broken sequence still has a length of at least 1, so the loop always advances.
        s.remove_prefix(seq.length);
    }
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    // Past this check max_bytes is below the size, so s[end] below is a valid index. For 61 C3 A9
    // and a limit of 2, s[2] is a continuation byte, end drops to 1 and only 61 is kept.
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto seq = utf8_sequence(s.substr(begin));
        if (!seq.valid || !is_unicode_space(utf8_code_point(s.substr(begin), seq.length))) break;
        begin += seq.length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto seq = utf8_sequence(s.substr(start));
        // The sequence must reach exactly to end: after a space followed by a stray 80, start
        // lands on the space with length 1 but a distance of 2, and trimming stops so the stray
        // byte is kept.
        if (!seq.valid || seq.length != end - start || !is_unicode_space(utf8_code_point(s.substr(start), seq.length)))
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bytes outside A-Z pass unchanged, so non-ASCII letters match only byte for byte,
        // whatever the locale.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> words;
    std::size_t at = 0;
    // Each byte is judged alone. A byte of 80 or above is not valid UTF-8 by itself, so trim keeps
    // it and a multi-byte space such as U+3000 stays inside its word.
    while (at < s.size()) {
        while (at < s.size() && trim(s.substr(at, 1)).empty()) ++at;
        std::size_t end = at;
        while (end < s.size() && !trim(s.substr(end, 1)).empty()) ++end;
        if (end > at) words.emplace_back(s.substr(at, end - at));
        at = end;
    }
    return words;
}

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The output is not scanned again, so "%252F" gives "%2F", and the decoded bytes may be
        // NUL or invalid UTF-8.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int high = hex_digit_value(s[i + 1]);
            const int low = hex_digit_value(s[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace corvane::text
