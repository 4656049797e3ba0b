/*
 * Builds the worker's host report from its modules, build details, manifest and a check of whether
 * NVML writes could work. That check reads the effective user and capability mask from a process
 * status file before it asks the GPU backend. Missing inputs start as empty optionals in the small
 * readers, and their callers turn them into false, null or a sentence.
 */
#include "framework/host_status.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "build_info.h"
#include "gpu/gpu_backend.h"
#include "modules/manifest.h"

namespace corvane {

namespace bj = boost::json;

namespace {

// Bit number of CAP_SYS_ADMIN in Linux capability masks.
constexpr unsigned kCapSysAdmin = 21;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // Only a real read error counts as failure. An empty file gives an empty string, even though
    // inserting no characters marks the output stream as failed.
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
    std::uint64_t value = 0;
    const auto* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, value, 16);
    // The whole field must be hexadecimal digits: an empty field, a trailing character or a value
    // over 64 bits gives none.
    if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

bool has_cap_sys_admin(const std::filesystem::path& status_file) {
    auto field = proc_status_field("CapEff:", status_file);
    if (!field) return false;
    auto bits = parse_hex_u64(*field);
    // A mask of 0000000000200000 shifted right by 21 leaves 1, so the capability is held;
    // 00000000a80425fb has that bit clear.
    return bits && ((*bits >> kCapSysAdmin) & 1u) != 0;
}

bj::object module_entry(const CommandModule& module, const ModuleContext& context) {
    const ModuleCapability capability = module.capability(context);
    bj::object entry;
    entry["name"] = capability.name;
    entry["available"] = capability.available;
    entry["detail"] = capability.detail;
    // Written last, so a status member called name, available or detail replaces the capability's
    // value. A status that is not an object is ignored.
    if (auto status = module.status(context); status && status->is_object())
        for (const auto& member : status->get_object()) entry[member.key()] = member.value();
    return entry;
}

}  // namespace

std::optional<std::string> proc_status_field(std::string_view key, const std::filesystem::path& status_file) {
    auto content = read_text(status_file);
    if (!content) return std::nullopt;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        // On a last line without a newline, newline is npos and substr takes all that remains; the
        // loop ends after checking it.
        const std::string_view line = rest.substr(0, newline);
        if (line.starts_with(key)) return std::string(text::trim(line.substr(key.size())));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

bool is_root(const std::filesystem::path& status_file) {
    auto uids = proc_status_field("Uid:", status_file);
    if (!uids) return false;
    std::istringstream items(*uids);
    std::string real;
    std::string effective;
    // The real id is read only to step over it: "1000 0 0 0" gives an effective id of 0 and
    // answers true. Fewer than two items answer false.
    if (!(items >> real >> effective)) return false;
    return effective == "0";
}

// Checks run from privilege to hardware and the first obstacle is the one reported, so the GPU
// backend is not asked until both privilege checks pass.
std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& gpu, const std::filesystem::path& status_file) {
    if (!is_root(status_file)) return std::string(kBlockerNotRoot);
    if (!has_cap_sys_admin(status_file)) return std::string(kBlockerNoSysAdmin);
    auto count = gpu.gpu_count();
    if (!count) return fmt::format("NVML is unavailable: {}", count.error());
    if (*count == 0) return std::string(kBlockerNoGpu);
    return std::nullopt;
}

bj::object host_status_report_blocking(const ModuleSet& modules, const ModuleContext& context) {
    bj::array entries;
    for (const auto& module : modules.modules()) entries.push_back(module_entry(*module, context));

    bj::object report;
    report["available"] = true;
    report["version"] = build_id();
    if (auto info = build_info())
        report["buildInfo"] = info->to_json();
    else
        report["buildInfo"] = nullptr;
    // Built once and used when the context has no GPU backend, so the privilege checks still run
    // and still come first.
    static const auto no_gpus = gpu::make_gpu_backend_without_gpus();
    const auto blocker = nvml_write_blocker(context.gpu ? *context.gpu : *no_gpus, context.proc_status_file);
    report["nvmlWriteSupported"] = !blocker.has_value();
    report["nvmlWriteBlocker"] = bj::value_from(blocker);
    if (auto manifest = manifest::manifest_load_or_message(context.manifest_path))
        report["manifest"] = manifest::manifest_summary_json(*manifest);
    else
        report["manifest"] = nullptr;
    report["modules"] = std::move(entries);
    return report;
}

}  // namespace corvane
