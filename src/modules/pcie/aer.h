// Advanced Error Reporting counters of each GPU's PCI device, read from the
// kernel's sysfs attributes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "gpu/bus_id.h"
#include "gpu/gpu_backend.h"

namespace corvane::pcie {

inline constexpr std::string_view kSysfsPciDevices = "/sys/bus/pci/devices";
inline constexpr std::string_view kInvalidPciAddress = "invalid PCI address";
// The kernel's own names are at most 12 characters (dddd:bb:dd.f).
inline constexpr std::size_t kMaxSysfsNameLength = 16;
// More than any AER attribute the kernel writes; a larger file is cut here.
inline constexpr std::size_t kMaxCounterFileBytes = 64 * 1024;

using gpu::pcie_bus_id_to_sysfs_bdf;

struct AerCounters {
    std::uint64_t total = 0;
    // Counters that are not 0, in file order, each name once (a repeated
    // name keeps its last value that is not 0, where it first stood).
    std::vector<std::pair<std::string, std::uint64_t>> details;
};

// Lines of "<name> <unsigned decimal> [...]" count; other lines are skipped.
// The kernel ends each attribute with its own sum on a line named "TOTAL_...";
// when that line is present it is the total (adding it to the individual
// counters would count every error twice), else the counted lines are summed.
AerCounters parse_aer_counters(std::string_view content);

// {"available": false} for none, else {"available": true, "total", "details"}.
boost::json::object aer_counters_json(const std::optional<AerCounters>& counters);

// {"available": true, "gpus": [...]}: one object per inventory entry, each
// telling its own problem; an inventory failure gives no GPUs.
// Blocking: asks the driver and reads sysfs.
boost::json::object pcie_read_aer_counters(const gpu::GpuBackend& gpu, const std::filesystem::path& sysfs_root);

}  // namespace corvane::pcie
