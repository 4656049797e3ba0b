// The inference-pressure gate's process-wide flag, set from the controller's
// pressure commands and read by staging and the bandwidth limiter. Each
// controller session clears it when it ends, so no pressure state outlives
// the controller that set it.
#pragma once

#include <atomic>

namespace corvane::staging {

std::atomic<bool>& inference_pressure_active();

}  // namespace corvane::staging
