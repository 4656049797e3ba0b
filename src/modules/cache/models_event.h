// The models event: rescans the model inventory under the inventory lock and
// tells the controller which records appeared and which disappeared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "framework/module.h"

namespace corvane::cache {

inline constexpr std::string_view kModelsEventType = "worker:models_event";
// Why the inventory is being reported again; the cache watcher's reason.
inline constexpr std::string_view kModelsEventExternal = "external";
inline constexpr std::string_view kModelsEventRemoved = "removed";
inline constexpr std::string_view kModelsEventEvicted = "evicted";
inline constexpr std::string_view kModelsEventImported = "imported";

// What tells two inventory records apart for the controller: hfRepo,
// revision (empty when not a text), disk ("primary" when not a text), the
// text quants joined by ',' and the compact privateMetadata (empty when the
// key is missing), joined by NUL. None when hfRepo is not a text: such a
// record takes no part in the diff.
std::optional<std::string> model_identity_key(const boost::json::object& record);

// The payload of "worker:models_event" for one inventory change, or none
// when nothing changed (no record added or removed, same truncation flag).
// "added" holds copies of the new records, "removed" {hfRepo, revision?,
// disk?} of the old ones, each in snapshot order, each identity once (the
// last record with it). "external" with nothing added is reported as
// "removed".
std::optional<boost::json::object> models_event_payload(std::string_view node_id, std::string_view reason,
                                                        const std::vector<boost::json::object>& old_records,
                                                        bool old_truncated,
                                                        const std::vector<boost::json::object>& new_records,
                                                        bool new_truncated);

// Resolves the cache paths from the context's manifest path, then, holding
// the inventory lock, copies the snapshot, runs the inventory scan and copies
// the snapshot again; after releasing the lock it queues the difference as
// "worker:models_event" without waiting (a full queue drops it, logged).
// Completes once the event is queued, dropped or found unnecessary; its
// callers await it in place.
boost::asio::awaitable<void> models_event_publish(std::string reason, std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::cache
