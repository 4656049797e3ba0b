/*
 * Builds the sysfs name by lowering the case, splitting at colons and shortening the domain to its
 * last four characters.
 */
#include "gpu/bus_id.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace corvane::gpu {

namespace {

bool is_address_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

std::optional<std::string> pcie_bus_id_to_sysfs_bdf(std::optional<std::string_view> bus_id) {
    if (!bus_id) return std::nullopt;
    const std::string lower = text::to_lower_ascii(text::trim(*bus_id));
    std::vector<std::string_view> parts;
    std::string_view rest = lower;
    while (true) {
        // At the last part colon is npos, and substr then takes all that remains.
        const auto colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // "3b:00.0" has two parts and no domain, so it gives none.
    if (parts.size() < 3) return std::nullopt;
    std::string_view domain = parts.front();
    // "00000000" becomes "0000"; a shorter domain is not padded.
    if (domain.size() > 4) domain.remove_prefix(domain.size() - 4);
    std::string name(domain);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        name.push_back(':');
        name.append(parts[i]);
    }
    if (!std::all_of(name.begin(), name.end(), is_address_char)) return std::nullopt;
    return name;
}

}  // namespace corvane::gpu
