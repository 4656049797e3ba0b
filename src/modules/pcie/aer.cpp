/*
 * Turns the GPU inventory into a JSON snapshot of PCIe error counters. For each GPU the bus id is
 * converted to a sysfs name, checked, and joined to the root; then three attribute files are read,
 * parsed and written out as one object each. A problem with one GPU or one file is recorded in its
 * own object and the rest of the snapshot is still built. The work is synchronous and keeps no
 * state between calls.
 */
#include "modules/pcie/aer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <boost/json/array.hpp>

#include "base/text.h"
#include "fs/fd.h"

namespace corvane::pcie {

namespace bj = boost::json;

namespace {

// Paired by position with kCounterKeys: the file at index i is reported under the key at index i,
// so both lists must change together.
constexpr std::string_view kCounterFiles[] = {"aer_dev_correctable", "aer_dev_nonfatal", "aer_dev_fatal"};
constexpr std::string_view kCounterKeys[] = {"correctable", "nonfatal", "fatal"};

// The set has no '/', so a name made of these characters is a single path component.
bool is_address_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Newline is left out because parse_aer_counters has already split the text on it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated token of `line`, consumed.
std::string_view next_token(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && is_blank(line[start])) ++start;
    // Given "  RxErr 3" this returns "RxErr" and leaves " 3" for the next call; a line of blanks
    // gives an empty token and ends up empty.
    std::size_t end = start;
    while (end < line.size() && !is_blank(line[end])) ++end;
    const std::string_view token = line.substr(start, end - start);
    line.remove_prefix(end);
    return token;
}

// The whole token must be digits, so "12x", "+5" and "-1" give none, as does 18446744073709551616,
// one past the 64-bit maximum.
std::optional<std::uint64_t> unsigned_decimal(std::string_view token) {
    if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;  // past 64 bits
    return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the room left instead of adding first, since the sum could wrap: with a two
    // below the maximum and b = 5, 5 > 2 gives the maximum.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A sysfs attribute: a regular file, opened without waiting (a FIFO planted
// under a test or hostile root must not hang the job) and read up to the cap.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    // Checks the descriptor already open, not the path again, so the file tested is the one that
    // gets read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string content(kMaxCounterFileBytes, '\0');
    std::size_t filled = 0;
    // One read may return fewer bytes than asked, so reading goes on until end of file or a full
    // buffer; an interrupted call is retried, and any other error drops what was read so far.
    while (filled < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return content;
}

bj::object gpu_without_bus_id(std::uint32_t index) {
    bj::object o;
    o["index"] = index;
    o["available"] = false;
    return o;
}

// Three outcomes differ in the reply: a bus id that cannot be converted gives "available" false, a
// malformed name gives "exists" false with an error, and a missing device directory gives "exists"
// false without one.
bj::object gpu_aer_json(const gpu::GpuInventoryEntry& entry, const std::filesystem::path& sysfs_root) {
    auto bdf = pcie_bus_id_to_sysfs_bdf(entry.pci_bus_id);
    if (!bdf) return gpu_without_bus_id(entry.index);
    bj::object o;
    o["bdf"] = *bdf;
    // Checked again here: the name becomes a path component under the root.
    if (bdf->empty() || bdf->size() > kMaxSysfsNameLength || !std::all_of(bdf->begin(), bdf->end(), is_address_char)) {
        o["exists"] = false;
        o["error"] = kInvalidPciAddress;
    } else {
        const std::filesystem::path device = sysfs_root / *bdf;
        std::error_code ec;
        // The error_code overload makes a failed lookup read as "does not exist" instead of
        // throwing and losing the other GPUs' readings.
        const bool exists = std::filesystem::is_directory(device, ec);
        o["exists"] = exists;
        if (exists) {
            for (std::size_t i = 0; i < std::size(kCounterFiles); ++i) {
                auto content = read_attribute(device / kCounterFiles[i]);
                o[kCounterKeys[i]] =
                    aer_counters_json(content ? std::optional(parse_aer_counters(*content)) : std::nullopt);
            }
        }
    }
    o["index"] = entry.index;
    o["available"] = true;
    return o;
}

}  // namespace

// For the lines "RxErr 2", "BadTLP 0" and "TOTAL_ERR_COR 2" the running sum is 4, but the total is
// the kernel's 2. The details keep RxErr and also TOTAL_ERR_COR, since they hold each line that is
// not 0.
AerCounters parse_aer_counters(std::string_view content) {
    AerCounters counters;
    std::uint64_t sum = 0;
    std::optional<std::uint64_t> kernel_total;
    while (!content.empty()) {
        const auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        // The last line may lack a newline; npos + 1 would wrap to 0, consume nothing and loop
        // forever.
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
        const std::string_view name = next_token(line);
        if (name.empty()) continue;
        const auto value = unsigned_decimal(next_token(line));
        if (!value) continue;
        sum = saturating_add(sum, *value);
        // Must come before the zero test below, so that a kernel total of 0 still counts as
        // present. A second TOTAL_ line does not replace the first.
        if (name.starts_with("TOTAL_") && !kernel_total) kernel_total = *value;
        if (*value == 0) continue;
        // Names become JSON keys, so bytes that are not UTF-8 are replaced.
        std::string key = text::utf8_lossy(name);
        // Compares the converted keys, so two raw names that become the same text share one entry.
        auto same = std::find_if(counters.details.begin(), counters.details.end(),
                                 [&](const auto& d) { return d.first == key; });
        if (same != counters.details.end())
            same->second = *value;
        else
            counters.details.emplace_back(std::move(key), *value);
    }
    counters.total = kernel_total.value_or(sum);
    return counters;
}

bj::object aer_counters_json(const std::optional<AerCounters>& counters) {
    bj::object o;
    o["available"] = counters.has_value();
    if (!counters) return o;
    o["total"] = counters->total;
    bj::object details;
    for (const auto& [name, count] : counters->details) details[name] = count;
    o["details"] = std::move(details);
    return o;
}

bj::object pcie_read_aer_counters(const gpu::GpuBackend& gpu, const std::filesystem::path& sysfs_root) {
    bj::array gpus;
    if (auto inventory = gpu.gpu_inventory())
        for (const auto& entry : *inventory) gpus.push_back(gpu_aer_json(entry, sysfs_root));
    bj::object snapshot;
    snapshot["available"] = true;
    snapshot["gpus"] = std::move(gpus);
    return snapshot;
}

}  // namespace corvane::pcie
