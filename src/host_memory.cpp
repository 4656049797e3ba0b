/*
 * Parses meminfo text into total, used and available memory, each rounded to one decimal. Used
 * memory is not read but derived as total minus available. A missing key counts as zero, and an
 * unreadable file gives a value-initialized result.
 */
#include "host_memory.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/text.h"
#include "fs/file_io.h"

namespace corvane::monitor {
namespace {

// "  16318480 kB" -> 16318480; anything that is not a plain number -> 0.
double meminfo_value(std::string_view raw) {
    auto v = text::trim(raw);
    if (v.ends_with("kB")) v = text::trim(v.substr(0, v.size() - 2));
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The end pointer check rejects trailing text such as "12 MB"; from_chars also accepts "inf"
    // and "nan", which the finite check turns away.
    if (v.empty() || ec != std::errc{} || ptr != v.data() + v.size() || !std::isfinite(value)) return 0.0;
    return value;
}

// 16318480 / 1048576 is about 15.56; times ten rounds to 156, giving 15.6.
double kib_to_gb_one_decimal(double kib) { return std::round(kib / 1048576.0 * 10.0) / 10.0; }

}  // namespace

HostMemoryGb host_memory_from_meminfo(std::string_view meminfo) {
    double total = 0.0, available = 0.0, free = 0.0;
    while (!meminfo.empty()) {
        const auto eol = meminfo.find('\n');
        const auto line = meminfo.substr(0, eol);
        meminfo = eol == std::string_view::npos ? std::string_view{} : meminfo.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = line.substr(0, colon);
        const auto value = line.substr(colon + 1);
        if (key == "MemTotal")
            total = meminfo_value(value);
        else if (key == "MemAvailable")
            available = meminfo_value(value);
        else if (key == "MemFree")
            free = meminfo_value(value);
    }
    // Older kernels have no MemAvailable line, so MemFree stands in.
    const double avail = available > 0.0 ? available : free;
    return HostMemoryGb{kib_to_gb_one_decimal(total), kib_to_gb_one_decimal(total - avail),
                        kib_to_gb_one_decimal(avail)};
}

HostMemoryGb host_memory_gb(const std::filesystem::path& proc_root) {
    const auto text = fs::read_file(proc_root / "meminfo");
    if (!text) return {};
    return host_memory_from_meminfo(*text);
}

}  // namespace corvane::monitor
