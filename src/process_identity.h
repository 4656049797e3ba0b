// A process is named by its pid together with its start time in clock ticks,
// so that a reused pid never matches a recorded process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Start time of a live process, read from "<proc_root>/<pid>/stat".
// Blocking: file I/O.
std::optional<std::uint64_t> process_start_ticks(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// False when `start_ticks` is 0; otherwise whether a live process with that
// pid shows that start time.
// Blocking: file I/O.
bool process_identity_matches(pid_t pid, std::uint64_t start_ticks, const std::filesystem::path& proc_root = "/proc");

// "<pid>:<start ticks>" naming this process, so a later process can tell
// whether recorded workloads were started by the same worker process. Falls
// back to the epoch nanoseconds at first use when /proc cannot be read.
// Blocking: the first call reads /proc.
const std::string& process_start_token();
// The token from given inputs; exposed for tests of the parsing and fallback.
std::string make_process_start_token(long pid, std::optional<std::string_view> stat_text, std::uint64_t fallback_nanos);

}  // namespace corvane
