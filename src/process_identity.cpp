#include "process_identity.h"

#include <charconv>
#include <string>

#include "proc_stat.h"

namespace corvane {

std::optional<std::uint64_t> process_start_ticks(pid_t pid, const std::filesystem::path& proc_root) {
    if (pid <= 0) return std::nullopt;
    const auto text = read_proc_text_blocking((proc_root / std::to_string(pid) / "stat").string());
    if (!text) return std::nullopt;
    const auto field = stat_start_ticks(*text);
    if (!field) return std::nullopt;
    std::uint64_t ticks = 0;
    const auto [ptr, ec] = std::from_chars(field->data(), field->data() + field->size(), ticks);
    if (ec != std::errc{} || ptr != field->data() + field->size()) return std::nullopt;
    return ticks;
}

bool process_identity_matches(pid_t pid, std::uint64_t start_ticks, const std::filesystem::path& proc_root) {
    if (start_ticks == 0) return false;
    const auto live = process_start_ticks(pid, proc_root);
    return live && *live == start_ticks;
}

}  // namespace corvane
