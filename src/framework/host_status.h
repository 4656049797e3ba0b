// The "cmd:host_status" report and the host checks it rests on.
//
// Blocking: everything here reads files or asks the GPU backend.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "framework/module.h"

namespace corvane::gpu {
class GpuBackend;
}

namespace corvane {

inline constexpr std::string_view kBlockerNotRoot = "the worker is not running as root";
inline constexpr std::string_view kBlockerNoSysAdmin =
    "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
inline constexpr std::string_view kBlockerNoGpu = "no NVML-capable GPU on this node";

// The trimmed value of the first line of the status file that starts with
// `key` (colon included), or none when the file or the line is missing.
std::optional<std::string> proc_status_field(std::string_view key,
                                             const std::filesystem::path& status_file = kProcSelfStatus);

// Whether the effective user id (the second "Uid:" item) is 0.
bool is_root(const std::filesystem::path& status_file = kProcSelfStatus);

// Why NVML writes cannot work here, or none when they may be attempted.
std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& gpu,
                                              const std::filesystem::path& status_file = kProcSelfStatus);

// Never fails: each unreadable source becomes null, false or a blocker text.
boost::json::object host_status_report_blocking(const ModuleSet& modules, const ModuleContext& context);

}  // namespace corvane
