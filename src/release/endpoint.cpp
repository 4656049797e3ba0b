/*
 * Picks the base address for release downloads. release_endpoint_url gathers the environment
 * value, the announced base and the controller URLs, then release_endpoint_from, which touches no
 * shared state, takes the first source that gives a value. The announced base is one lock-guarded
 * object for the whole process.
 */
#include "release/endpoint.h"

#include "config.h"
#include "framework/module.h"

namespace corvane::release {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contained `from` could not
    // loop for ever.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

rt::RwGuarded<std::optional<std::string>>& controller_release_base() {
    static rt::RwGuarded<std::optional<std::string>> base;
    return base;
}

std::optional<std::string> release_endpoint_from(std::optional<std::string_view> configured,
                                                 std::optional<std::string_view> announced,
                                                 std::span<const std::string> controller_urls) {
    if (configured && !configured->empty()) return std::string(without_trailing_slashes(*configured));
    if (announced) return std::string(*announced);
    if (controller_urls.empty() || controller_urls.front().empty()) return std::nullopt;
    std::string url = controller_urls.front();
    replace_all(url, "wss://", "https://");
    replace_all(url, "ws://", "http://");
    // A path of /ws/agent is cut away from "/ws/" on, leaving the origin; a URL without "/ws/"
    // keeps its whole path.
    if (const auto ws = url.find("/ws/"); ws != std::string::npos) url.resize(ws);
    return std::string(without_trailing_slashes(url)) + "/api/releases";
}

std::optional<std::string> release_endpoint_url(const ModuleContext& context) {
    const auto configured = env_utf8("CRVN_CONTROLLER_RELEASE_URL");
    std::optional<std::string> announced;
    // The string is copied while the lock guard lives, so the view made below points at a local
    // and not at shared state.
    if (auto base = controller_release_base().read()) announced = **base;
    std::optional<std::string_view> configured_view;
    if (configured) configured_view = *configured;
    std::optional<std::string_view> announced_view;
    if (announced) announced_view = *announced;
    return release_endpoint_from(configured_view, announced_view, context.config.controller_urls);
}

}  // namespace corvane::release
