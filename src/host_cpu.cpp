/*
 * Finds the processor model, the physical core count and the number of usable logical CPUs.
 * Parsing is kept apart from file reading, so the parser works on any text. The caller's logical
 * count stands in for the physical one when the file cannot be used or names no cores.
 */
#include "host_cpu.h"

#include <sched.h>

#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/text.h"
#include "fs/file_io.h"

namespace corvane {
namespace {

std::string_view value_after_colon(std::string_view line) {
    const auto colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : text::trim(line.substr(colon + 1));
}

}  // namespace

HostCpuDescription host_cpu_description_from_cpuinfo(std::string_view cpuinfo, std::uint32_t logical_cores) {
    std::optional<std::string> model;
    std::optional<std::string> physical_id;
    // Core ids repeat on each socket, hence the pair, and hyperthreads repeat the pair, hence the
    // set: two sockets with cores 0 and 1, each listed twice, give eight entries but four cores.
    std::set<std::pair<std::string, std::string>> cores;
    while (!cpuinfo.empty()) {
        const auto eol = cpuinfo.find('\n');
        const auto line = cpuinfo.substr(0, eol);
        // A last line without a newline is still parsed; emptying the view then ends the loop.
        cpuinfo = eol == std::string_view::npos ? std::string_view{} : cpuinfo.substr(eol + 1);
        if (!model && line.starts_with("model name"))
            model = std::string(value_after_colon(line));
        else if (line.starts_with("physical id"))
            physical_id = std::string(value_after_colon(line));
        else if (line.starts_with("core id") && physical_id)
            cores.emplace(*physical_id, std::string(value_after_colon(line)));
    }
    const auto physical = cores.empty() ? logical_cores : static_cast<std::uint32_t>(cores.size());
    return HostCpuDescription{model.value_or(std::string()), physical};
}

HostCpuDescription host_cpu_description(std::uint32_t logical_cores, const std::filesystem::path& proc_root) {
    const auto text = fs::read_file(proc_root / "cpuinfo");
    // Text that is not UTF-8 could not be sent to the controller: treat it as unreadable.
    if (!text || !text::is_valid_utf8(*text)) return HostCpuDescription{{}, logical_cores};
    return host_cpu_description_from_cpuinfo(*text, logical_cores);
}

std::uint32_t logical_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask is larger than cpu_set_t, which leaves the count
    // to the fallback below.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint32_t>(count);
    }
    const auto hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

}  // namespace corvane
