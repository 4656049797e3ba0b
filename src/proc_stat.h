// Reading "/proc/<pid>/stat". The command name stands in parentheses and may
// itself contain ") ", so fields are counted from the last ") ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The start time of the process in clock ticks, as text: the field with index
// 19 after the command name (22nd of the line). None when the text is
// malformed. The field is not checked to be a number.
std::optional<std::string_view> stat_start_ticks(std::string_view stat_text);

// A whole procfs entry as text; none when unreadable.
std::optional<std::string> read_proc_text_blocking(const std::string& path);

}  // namespace corvane
