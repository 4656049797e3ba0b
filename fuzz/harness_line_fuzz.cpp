// Harness output is untrusted: arbitrary bytes, cut into arbitrary chunks,
// must split into the same lines as a plain reading of the whole stream
// (line feed ends a line, one carriage return before it goes, a line over the
// cap is dropped), and every line must read as an event or as nothing
// without failing. The standard-error tail stays bounded, UTF-8, and a
// suffix of what it was given (made UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "modules/bench/harness_lines.h"

namespace {

struct Split {
  std::vector<std::string> lines;
  std::optional<std::string> rest;
};

Split plain_split(std::string_view stream, std::size_t max_line) {
  Split out;
  while (true) {
    const auto lf = stream.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(0, lf);
    stream.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= max_line) out.lines.emplace_back(line);
  }
  if (!stream.empty() && stream.size() <= max_line) out.rest = std::string(stream);
  return out;
}

void check_line(const std::string& line) {
  const auto parsed = corvane::bench::parse_harness_line(line);
  if (const auto* result = std::get_if<boost::json::object>(&parsed)) {
    const auto* event = result->if_contains("event");
    if (event == nullptr || !event->is_string() || event->get_string() != "result") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = 1 + data[0] % 64;
  const std::size_t chunk = 1 + data[1] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  corvane::bench::HarnessLineSplitter splitter(max_line);
  Split split;
  for (std::size_t at = 0; at < stream.size(); at += chunk)
    for (auto& line : splitter.feed(stream.substr(at, chunk))) split.lines.push_back(std::move(line));
  split.rest = splitter.finish();

  const Split expected = plain_split(stream, max_line);
  if (split.lines != expected.lines || split.rest != expected.rest) std::abort();

  corvane::bench::StderrTail tail;
  std::string all;
  for (const auto& line : split.lines) {
    check_line(line);
    tail.add_line(line);
    all += corvane::text::utf8_lossy(line) + "\n";
    if (tail.text().size() > corvane::bench::kStderrTrimAbove) std::abort();
    if (!corvane::text::is_valid_utf8(tail.text())) std::abort();
    if (!std::string_view(all).ends_with(tail.text())) std::abort();
  }
  if (split.rest) check_line(*split.rest);
  // The whole input as one line, past any cap.
  check_line(std::string(stream));
  return 0;
}
