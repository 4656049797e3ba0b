// The host's processor as the worker reports it to the controller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

struct HostCpuDescription {
    std::string model;
    std::uint32_t physical_cores = 0;
};

// From the text of /proc/cpuinfo: the trimmed value of the first "model name"
// line (empty when none), and the number of distinct (physical id, core id)
// pairs, each core id paired with the physical id seen last before it; the
// physical count is `logical_cores` when no pair was seen.
HostCpuDescription host_cpu_description_from_cpuinfo(std::string_view cpuinfo, std::uint32_t logical_cores);

// Reads "<proc_root>/cpuinfo"; an unreadable file gives an empty model and
// `logical_cores`.
// Blocking: file I/O.
HostCpuDescription host_cpu_description(std::uint32_t logical_cores, const std::filesystem::path& proc_root = "/proc");

// The CPUs this process may run on (its affinity mask), else the hardware's
// thread count, else 1.
std::uint32_t logical_cpu_count();

}  // namespace corvane
