/*
 * One flag, false at first, shared by every caller.
 */
#include "modules/staging/inference_pressure.h"

namespace corvane::staging {

std::atomic<bool>& inference_pressure_active() {
    static std::atomic<bool> active{false};
    return active;
}

}  // namespace corvane::staging
