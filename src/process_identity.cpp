/*
 * Identifies processes by pid and start time, both read through the stat parser. One path compares
 * a recorded numeric start time with the live one; the other builds a text token for this process
 * and caches it. An unreadable stat means "no match" on the first path and a clock value on the
 * second.
 */
#include "process_identity.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>

#include <fmt/format.h>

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
    // The whole field must be digits that fit 64 bits; "12x" gives none, not 12.
    if (ec != std::errc{} || ptr != field->data() + field->size()) return std::nullopt;
    return ticks;
}

bool process_identity_matches(pid_t pid, std::uint64_t start_ticks, const std::filesystem::path& proc_root) {
    if (start_ticks == 0) return false;
    const auto live = process_start_ticks(pid, proc_root);
    return live && *live == start_ticks;
}

namespace {

std::uint64_t epoch_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string make_process_start_token(long pid, std::optional<std::string_view> stat_text,
                                     std::uint64_t fallback_nanos) {
    if (stat_text) {
        // The ticks are used as text, so pid 42 with field "100" gives "42:100"; malformed text
        // falls through to the clock value.
        if (auto ticks = stat_start_ticks(*stat_text)) return fmt::format("{}:{}", pid, *ticks);
    }
    return fmt::format("{}:{}", pid, fallback_nanos);
}

const std::string& process_start_token() {
    // Built once, so the clock fallback cannot change between calls; a child forked afterwards
    // inherits the parent's token.
    static const std::string token = [] {
        const auto stat = read_proc_text_blocking("/proc/self/stat");
        return make_process_start_token(static_cast<long>(::getpid()),
                                        stat ? std::optional<std::string_view>(*stat) : std::nullopt, epoch_nanos());
    }();
    return token;
}

}  // namespace corvane
