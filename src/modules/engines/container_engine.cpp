/*
 * Answers what can be known about Docker's containerd without contacting it: an ordered list of
 * socket paths to try, and a verdict on image storage drawn from status text already fetched. It
 * opens no socket and does not check that a path exists.
 */
#include "modules/engines/container_engine.h"

#include "config.h"

namespace corvane::engines {

namespace {

constexpr std::string_view kSnapshotterPrefix = "io.containerd.snapshotter.";

std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // For " a " both searches find index 1, so the length is 1 - 1 + 1 = 1.
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::vector<std::filesystem::path> containerd_socket_candidates() {
    std::vector<std::filesystem::path> out;
    if (auto value = env_utf8("CRVN_CONTAINERD_SOCKET"); value && !trim_blanks(*value).empty())
        out.emplace_back(*value);
    out.emplace_back("/run/containerd/containerd.sock");
    out.emplace_back("/run/docker/containerd/containerd.sock");
    return out;
}

bool is_containerd_snapshotter(std::string_view text) { return text.find(kSnapshotterPrefix) != std::string_view::npos; }

bool docker_uses_containerd_store(const docker_api::SystemInfo& info) {
    // Absent status counts as no, the same answer as rows without a match.
    if (!info.driver_status) return false;
    for (const auto& row : *info.driver_status)
        for (const auto& text : row)
            if (is_containerd_snapshotter(text)) return true;
    return false;
}

std::string_view containerd_namespace_metadata_value() { return kContainerdNamespace; }

}  // namespace corvane::engines
