/*
 * Reads option values from an argument list, splits a comma-separated list of controller addresses
 * and checks a single address. The splitter only separates and trims, so an address it yields
 * still has to go through the check. Nothing here keeps state; the splitter's progress lives in
 * the caller's view.
 */
#include "command_line.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane {

std::optional<std::string> find_option_value(std::span<const std::string> args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == name) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        // The '=' test keeps longer options apart: for the name --node, --node=a gives a while
        // --nodes=a is passed over.
        if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
            return arg.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::expected<void, WorkerError> validate_controller_url(std::string_view url) {
    std::string_view rest = text::trim(url);
    static constexpr std::array<std::string_view, 4> schemes{"wss://", "https://", "ws://", "http://"};
    // The scheme goes first, because its own slashes would otherwise be taken for the start of a
    // path.
    for (std::string_view scheme : schemes) {
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return std::unexpected(
            WorkerError::config(fmt::format("controller URL {} carries a query/fragment — expected authority only "
                                            "(scheme://host:port; the worker adds /ws/worker itself)",
                                            url)));
    }
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view path = rest.substr(slash + 1);
    if (path.empty() || path == "ws/worker") return {};
    return std::unexpected(
        WorkerError::config(fmt::format("controller URL {} carries a path (/{}) — expected authority only "
                                        "(scheme://host:port; the worker adds /ws/worker itself)",
                                        url, path)));
}

std::optional<std::string> next_controller_url(std::string_view& rest) {
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // Moves past the comma before the item is judged, so each turn shortens the view: " a,,b"
        // gives a, then skips the empty item and gives b, then none.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::string_view trimmed = text::trim(item);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace corvane
