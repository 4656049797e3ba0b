// Durable LED effects: effects an operator asked to keep across restarts are
// stored in worker-state.json and taken up again at start, on the GPUs that
// are still present.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/io_error.h"
#include "modules/monitor/gpu_backend.h"

namespace corvane::led {

// The saved identity of the GPU an effect belongs to, from its `gpuUuid` and
// `pciBdf` members.
struct LedEffectTarget {
    std::optional<std::string> gpu_uuid;
    std::optional<std::string> pci_bdf;
};

std::optional<LedEffectTarget> led_effect_target(const boost::json::value& effect);

// The present GPU a saved effect belongs to: the same GPU UUID, or, for an
// effect saved without one, the same PCI bus address (compared without case,
// as NVML and sysfs spell hexadecimal digits differently).
std::optional<monitor::GpuInventoryEntry> led_effect_gpu(const LedEffectTarget& target,
                                                         const std::vector<monitor::GpuInventoryEntry>& inventory);

struct ReplayedLedEffect {
    monitor::GpuInventoryEntry gpu;
    boost::json::object effect;
};

// The process-wide record of the effects replayed at start, which the LED
// module reports as active.
std::vector<ReplayedLedEffect> replayed_led_effects();

// Loads worker-state.json beside `manifest_path` under the worker-state lock
// and takes up each saved effect whose GPU is present. Result: the number of
// effects replayed, or the error of reading the state.
// Blocking: file I/O under the worker-state lock.
std::expected<std::size_t, IoError> durable_led_replay(const std::filesystem::path& manifest_path,
                                                       const std::vector<monitor::GpuInventoryEntry>& inventory);

}  // namespace corvane::led
