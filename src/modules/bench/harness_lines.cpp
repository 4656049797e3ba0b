#include "modules/bench/harness_lines.h"

#include <utility>

#include "json/parse.h"

namespace corvane::bench {

namespace bj = boost::json;

namespace {

// The concurrency of a "point" line: a non-negative integer. Every JSON
// number written with a fraction or an exponent is read as a double and gives
// none, "8.0" included, as an unsigned field of the harness's own decoder
// would refuse it.
std::optional<std::uint64_t> harness_concurrency(const bj::object& line) {
    const auto* value = line.if_contains("concurrency");
    if (value == nullptr) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

}  // namespace

HarnessLine parse_harness_line(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::monostate{};
    bj::object& object = parsed->as_object();
    const auto* event = object.if_contains("event");
    if (event == nullptr || !event->is_string()) return std::monostate{};
    const std::string_view kind = event->get_string();
    if (kind == "result") return std::move(object);
    if (kind != "phase" && kind != "point") return std::monostate{};
    const auto* phase = object.if_contains("phase");
    if (phase == nullptr || !phase->is_string()) return std::monostate{};
    HarnessProgress progress{.phase = std::string(phase->get_string()), .concurrency = std::nullopt};
    if (kind == "point") progress.concurrency = harness_concurrency(object);
    return progress;
}

namespace {

bool harness_line_over_long(const std::string& line, std::size_t max_line) {
    // One carriage return before the line feed is not part of the line.
    return line.size() > max_line + 1 || (line.size() == max_line + 1 && line.back() != '\r');
}

}  // namespace

std::vector<std::string> HarnessLineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const auto lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        if (dropping_) {
            if (lf == std::string_view::npos) break;
            dropping_ = false;
            bytes.remove_prefix(lf + 1);
            continue;
        }
        // Never more than one byte past the cap is held.
        if (partial_.size() + piece.size() > max_line_ + 1) {
            partial_ = std::string();
            dropping_ = true;
            continue;
        }
        partial_.append(piece);
        if (lf == std::string_view::npos) {
            if (harness_line_over_long(partial_, max_line_)) {
                partial_ = std::string();
                dropping_ = true;
            }
            break;
        }
        bytes.remove_prefix(lf + 1);
        if (harness_line_over_long(partial_, max_line_)) {
            partial_ = std::string();
            continue;
        }
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        lines.push_back(std::exchange(partial_, std::string()));
    }
    return lines;
}

std::optional<std::string> HarnessLineSplitter::finish() {
    const bool dropped = std::exchange(dropping_, false);
    std::string rest = std::exchange(partial_, std::string());
    if (dropped || rest.empty() || rest.size() > max_line_) return std::nullopt;
    return rest;
}

void StderrTail::add_line(std::string_view line) {
    text_.append(line);
    text_.push_back('\n');
    if (text_.size() <= kStderrTrimAbove) return;
    std::size_t start = text_.size() - kStderrKeep;
    // Forward to the next character: past at most the three continuation
    // bytes a character can have (text that is not UTF-8 counts byte by byte).
    for (int k = 0; k < 3 && start < text_.size() && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80; ++k)
        ++start;
    text_.erase(0, start);
}

}  // namespace corvane::bench
