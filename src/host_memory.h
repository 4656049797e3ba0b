// The host's memory figures as the worker reports them to the controller.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::monitor {

// GB of 2^30 bytes, each rounded to one decimal.
struct HostMemoryGb {
    double total = 0.0;
    double used = 0.0;
    double free = 0.0;
};

// From the text of /proc/meminfo: MemTotal, and MemAvailable when above 0
// (else MemFree) as the available amount; used = total - available.
// Unparsable values count as 0.
HostMemoryGb host_memory_from_meminfo(std::string_view meminfo);

// Reads "<proc_root>/meminfo"; all three are 0 when it cannot be read.
// Blocking: file I/O.
HostMemoryGb host_memory_gb(const std::filesystem::path& proc_root = "/proc");

}  // namespace corvane::monitor
