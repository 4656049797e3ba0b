// The models event: rescans the model inventory under the inventory lock so
// the controller can be told what changed in the node's caches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module.h"

namespace corvane::staging {

// Why the inventory is being reported again; the cache watcher's reason.
inline constexpr std::string_view kModelsEventExternal = "external";

// Resolves the cache paths from the context's manifest path, then runs the
// inventory scan while holding the inventory lock, which leaves the
// process-wide snapshot current. Its callers await it in place and rely only
// on its completion. This build sends no "worker:models_event" yet.
boost::asio::awaitable<void> models_event_publish(std::string reason, std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
