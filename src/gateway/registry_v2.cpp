#include "gateway/registry_v2.h"

#include <atomic>

namespace corvane::gateway {

namespace {
std::atomic<bool> g_enabled{false};
}

bool lan_registry_enabled() { return g_enabled.load(std::memory_order_acquire); }
void lan_registry_set_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_release); }

}  // namespace corvane::gateway
