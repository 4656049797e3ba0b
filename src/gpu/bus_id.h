// The driver's spelling of a GPU's PCI bus id and the name sysfs gives the
// same device, which every area that reaches a GPU's PCI files shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::gpu {

// The driver's bus id ("00000000:3B:00.0") as its sysfs device name
// ("0000:3b:00.0"), or none when it has no usable form.
std::optional<std::string> pcie_bus_id_to_sysfs_bdf(std::optional<std::string_view> bus_id);

}  // namespace corvane::gpu
