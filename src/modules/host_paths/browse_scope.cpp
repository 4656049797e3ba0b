/*
 * Sorts an absolute path into one of three verdicts by comparing its components with two fixed
 * lists. An exact match with the first list allows opening but not choosing, a match at or below
 * an entry of the second denies, and whatever is left may be chosen. Nothing here touches the
 * disk: links and ".." are taken as written, so the verdict holds for the real location only if
 * the path was resolved beforehand.
 */
#include "modules/host_paths/browse_scope.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"

#include "modules/host_paths/paths.h"

namespace corvane::host_paths {

namespace {

constexpr std::array<std::string_view, 4> kTraversable{"/", "/root", "/home", "/var"};
// clang-format off
constexpr std::array<std::string_view, 17> kSystemTrees{
    "/bin",  "/boot", "/dev",  "/etc",  "/lib",  "/lib32",  "/lib64",  "/libx32",
    "/proc", "/run",  "/sbin", "/sys",  "/usr",  "/var/lib/containerd", "/var/lib/docker",
    "/var/lib/kubelet", "/var/run"};
// clang-format on

constexpr std::string_view kTraversableReason = "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kSelectableReason = "Allowed by the fixed node policy.";
constexpr std::string_view kScopeReason = "Sensitive system trees are excluded by the fixed node policy.";

}  // namespace

std::string_view verdict_kind_text(VerdictKind kind) {
    switch (kind) {
        case VerdictKind::Denied: return "denied";
        case VerdictKind::Traversable: return "traversable";
        case VerdictKind::Selectable: return "selectable";
    }
    return "denied";
}

ScopeVerdict browse_scope_verdict(std::string_view absolute_path) {
    const Components parts = components(absolute_path);
    // Only the exact folder matches: /var stops here, while /var/log goes on to the steps below.
    for (std::string_view traversable : kTraversable) {
        if (components(traversable) == parts) return {VerdictKind::Traversable, std::string(kTraversableReason)};
    }
    for (std::string_view tree : kSystemTrees) {
        const Components tree_parts = components(tree);
        // Whole components are compared, so /usr covers /usr/local but not /usrdata. The size test
        // comes first because std::equal reads as many components from parts as the tree has.
        if (parts.size() >= tree_parts.size() && std::equal(tree_parts.begin(), tree_parts.end(), parts.begin())) {
            return {VerdictKind::Denied, fmt::format("\"{}\" is at or under the system directory {}",
                                                     text::utf8_lossy(absolute_path), tree)};
        }
    }
    return {VerdictKind::Selectable, std::string(kSelectableReason)};
}

boost::json::object scope_object() {
    boost::json::object out;
    out["root"] = kScopeRoot;
    out["reason"] = kScopeReason;
    return out;
}

}  // namespace corvane::host_paths
