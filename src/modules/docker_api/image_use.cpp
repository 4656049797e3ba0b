/*
 * Records an image's use as a small file named by the hash of its reference, with the reference
 * itself as content.
 */
#include "modules/docker_api/image_use.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.h"
#include "fs/file_io.h"

namespace corvane::docker_api {

std::filesystem::path image_use_marker_path(const std::filesystem::path& base, std::string_view image_ref) {
    return base / "image-use" / fnv1a64_hex(image_ref);
}

void image_use_mark(const std::filesystem::path& base, std::string_view image_ref) {
    const auto path = image_use_marker_path(base, image_ref);
    std::error_code ec;
    // The write below runs with create_parent off, so the directory has to be made here; `ec`
    // keeps a failure from throwing.
    std::filesystem::create_directories(path.parent_path(), ec);
    // The staging name is this write's own, so concurrent marks never share it.
    static std::atomic<std::uint64_t> counter{0};
    // The process id separates processes, the counter separates calls within one.
    const std::filesystem::path staged = fmt::format("{}.{}.{}.tmp", path.string(), ::getpid(), counter.fetch_add(1));
    (void)fs::atomic_write(path, image_ref,
                           {.mode = 0644, .staged_path = staged, .create_parent = false, .require_parent_sync = false});
}

}  // namespace corvane::docker_api
