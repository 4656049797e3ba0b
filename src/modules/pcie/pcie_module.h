// The pcie command module: each GPU's PCIe Advanced Error Reporting counters
// and its measured host/device copy rates.
//
// This file and pcie_module.cpp are the module's glue (command table, dispatch,
// capability); the AER reading lives in modules/pcie/aer.h and the bandwidth
// measurement in modules/pcie/bandwidth.h, which the benchmark and LED code
// use too. Only the module set includes this header; it includes the logic
// headers for the module's own tests.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "framework/module.h"
#include "gpu/pcie_bandwidth_probe.h"
#include "modules/pcie/aer.h"
#include "modules/pcie/bandwidth.h"

namespace corvane::pcie {

inline constexpr std::string_view kModuleName = "pcie";
inline constexpr std::string_view kCmdPcieAer = "cmd:pcie_aer";
inline constexpr std::string_view kCmdPcieBandwidth = "cmd:pcie_bandwidth";
inline constexpr std::array<std::string_view, 2> kCommands{kCmdPcieAer, kCmdPcieBandwidth};
inline constexpr std::string_view kCapabilityDetail = "aer read; bandwidth in-process (libcuda)";

// The `pcie` command module of every session. Tests point it at a temporary
// sysfs tree and hand in their own probe.
std::shared_ptr<const CommandModule> make_pcie_module(std::filesystem::path sysfs_root = kSysfsPciDevices,
                                                      gpu::PcieBandwidthProbe probe = gpu::cuda_bandwidth_probe());

}  // namespace corvane::pcie
