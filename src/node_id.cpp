#include "node_id.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/random_id.h"
#include "base/text.h"
#include "fs/file_io.h"

namespace corvane {

namespace {

// The file may sit in a world-writable directory (/tmp when HOME is unset),
// so only a regular file of ours counts; a planted link or foreign file is
// ignored and replaced.
std::string read_trusted(const std::filesystem::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return {};
    auto st = fs::fstat_fd(fd.get());
    if (!st || !S_ISREG(st->st_mode) || !fs::owned_by_root_or_euid(*st)) return {};
    auto content = fs::read_fd(fd.get());
    if (!content) return {};
    return std::string(text::trim(*content));
}

// The id's form for a node whose secure random source failed: the first
// eight bytes come from the clock, version and variant bits as usual.
std::string time_based_uuid() {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::uint8_t b[16] = {};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

std::string resolve_node_id_blocking(const std::filesystem::path& path) {
    if (std::string existing = read_trusted(path); !existing.empty()) return existing;
    const std::string generated = random_uuid_v4().value_or(time_based_uuid());
    (void)fs::atomic_write(path, generated, {.mode = 0600, .create_parent = false, .require_parent_sync = false});
    return generated;
}

}  // namespace corvane
