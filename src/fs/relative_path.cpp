/*
 * Judges relative paths in two ways. The validator works on the text alone and stops at the first
 * bad component. The link check simulates resolution with two lists, the directory reached so far
 * and the components still to read; a link met on the way puts its target's components at the
 * front of the second. It learns about links through the caller's callback.
 */
#include "fs/relative_path.h"

#include <deque>
#include <vector>

#include <fmt/format.h>

namespace corvane::cache {

std::expected<void, std::string> validate_canonical_relative_path(std::string_view path, std::string_view label) {
    auto refuse = [&] { return std::unexpected(fmt::format(fmt::runtime(kCanonicalPathRefusal), label)); };
    if (path.empty() || path.front() == '/') return refuse();
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // A trailing or doubled slash shows up here as an empty part: "a/" gives "a", then "".
        if (part.empty() || part == "." || part == "..") return refuse();
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

namespace {

bool acceptable_target(std::string_view target) {
    return !target.empty() && target.front() != '/' && target.find('\0') == std::string_view::npos;
}

// The non-empty components of `path`, in order, put in front of `pending`.
void push_front_components(std::string_view path, std::deque<std::string>& pending) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    // Inserted as one block so the order holds: "b/c" put ahead of a pending "d" gives b, c, d.
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& c : components) {
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

}  // namespace

// For a link "a/l" with target "up/../x", where "a/up" points to "..", at goes from [a] to [a,
// up], back to [a], then to empty; the next ".." returns false, although the text alone suggests
// "a/x".
bool link_target_stays_inside(std::string_view link_path, std::string_view target, const LinkTargetOf& link_target_of) {
    if (!acceptable_target(target)) return false;
    // The directory being resolved in, as components below the top; each is
    // known not to be a link, or was missing when it was reached.
    std::vector<std::string> at;
    {
        std::deque<std::string> parts;
        push_front_components(link_path, parts);
        if (parts.empty()) return false;
        at.assign(parts.begin(), parts.end() - 1);
    }
    std::deque<std::string> pending;
    push_front_components(target, pending);
    int hops = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(component));
        // Without a callback no component counts as a link, so the check is purely lexical.
        if (!link_target_of) continue;
        const auto next = link_target_of(joined(at));
        if (!next) continue;
        // The hop count also ends link cycles, which could otherwise refill pending forever; the
        // 17th further link is refused.
        if (++hops > kMaxLinkHops || !acceptable_target(*next)) return false;
        // A link's target is read from the directory holding it.
        at.pop_back();
        push_front_components(*next, pending);
    }
    return true;
}

}  // namespace corvane::cache
