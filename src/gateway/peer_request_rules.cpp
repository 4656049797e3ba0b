#include "gateway/peer_request_rules.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.h"

namespace corvane::gateway {

namespace {

// What a header value must be to be read as text: visible ASCII, blanks and
// tabs included.
bool is_visible_ascii(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7f) || u == '\t';
    });
}

// Decimal digits only, at least one, within 64 bits: no sign, no blanks.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<PeerByteRange> peer_byte_range(std::optional<std::string_view> range_header, std::uint64_t size) {
    if (!range_header) return PeerByteRange{.first = 0, .length = size, .partial = false};
    const std::string_view value = *range_header;
    constexpr std::string_view kUnit = "bytes=";
    if (!is_visible_ascii(value) || !value.starts_with(kUnit) || value.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::string_view spec = value.substr(kUnit.size());
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = spec.substr(0, dash);
    const std::string_view b = spec.substr(dash + 1);
    // The last byte of the file, 0 for an empty one (whose every range is
    // then refused by first < size below).
    const std::uint64_t end = size == 0 ? 0 : size - 1;

    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {
        const auto n = parse_u64(b);
        if (!n || *n == 0) return std::nullopt;
        first = size - std::min(*n, size);
        last = end;
    } else {
        const auto parsed_first = parse_u64(a);
        if (!parsed_first) return std::nullopt;
        first = *parsed_first;
        if (b.empty()) {
            last = end;
        } else {
            const auto parsed_last = parse_u64(b);
            if (!parsed_last) return std::nullopt;
            last = std::min(*parsed_last, end);
        }
    }
    if (first >= size || last < first) return std::nullopt;
    return PeerByteRange{.first = first, .length = last - first + 1, .partial = true};
}

std::string peer_content_range(const PeerByteRange& range, std::uint64_t size) {
    return fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size);
}

std::optional<std::string> peer_path_component(std::string_view encoded) {
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded.push_back(encoded[i]);
            continue;
        }
        // A "%" that does not start two hex digits is refused rather than
        // kept: a peer encodes a literal "%" as "%25", and a lenient reading
        // would give one file two spellings.
        if (encoded.size() - i < 3) return std::nullopt;
        const int hi = hex_value(encoded[i + 1]);
        const int lo = hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (decoded.empty() || decoded == "." || decoded == ".." || !text::is_valid_utf8(decoded)) return std::nullopt;
    if (decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    return decoded;
}

std::expected<std::vector<std::string>, PeerPathRefusal> peer_file_components(std::string_view path) {
    if (!path.starts_with(kPeerFilePrefix) || path.size() == kPeerFilePrefix.size())
        return std::unexpected(PeerPathRefusal::NoRoute);
    std::string_view rest = path.substr(kPeerFilePrefix.size());
    std::vector<std::string> components;
    // Every component is at least one byte and one "/", so the count is
    // bounded by the path's length.
    for (;;) {
        const auto slash = rest.find('/');
        auto component = peer_path_component(rest.substr(0, slash));
        if (!component) return std::unexpected(PeerPathRefusal::Forbidden);
        components.push_back(std::move(*component));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (components.size() < 2) return std::unexpected(PeerPathRefusal::NoRoute);
    return components;
}

}  // namespace corvane::gateway
