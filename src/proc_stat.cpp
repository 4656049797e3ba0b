/*
 * Cuts the start time out of stat text and reads procfs entries, turning failures into an empty
 * optional.
 */
#include "proc_stat.h"

#include "base/text.h"
#include "fs/file_io.h"

namespace corvane {

std::optional<std::string_view> stat_start_ticks(std::string_view stat_text) {
    const std::size_t close = stat_text.rfind(") ");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat_text.substr(close + 2);
    for (int index = 0;; ++index) {
        rest = text::trim(rest);
        if (rest.empty()) return std::nullopt;
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n') ++end;
        // Index 0 is the state, field 3 of the line, so index 19 is field 22. The view points into
        // stat_text, which must outlive it.
        if (index == 19) return rest.substr(0, end);
        rest.remove_prefix(end);
    }
}

std::optional<std::string> read_proc_text_blocking(const std::string& path) {
    auto text = fs::read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace corvane
