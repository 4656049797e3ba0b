// Applying the durable LED effects again when the daemon starts, each on the
// card that carries its identity now.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/gpu_backend.h"
#include "modules/led/state.h"

namespace corvane::led {

// Reads the records beside the manifest under the worker-state lock and
// replays each valid one; a bad entry or a failing card is logged and
// skipped. Result: how many were replayed, or why the state could not be read.
// Blocking: file I/O and I2C transfers.
std::expected<std::size_t, std::string> replay_durable_led_effects(const std::filesystem::path& manifest_path,
                                                                   const std::vector<gpu::GpuInventoryEntry>& inventory,
                                                                   LedState& state);

}  // namespace corvane::led
