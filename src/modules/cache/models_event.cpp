/*
 * Turns two snapshots of the model inventory into one event that says what came and what went.
 * Publishing resolves the cache paths on the blocking pool, copies the snapshot, rescans and
 * copies it again under the inventory lock, then compares the two copies once the lock is free.
 * The comparison reduces a record to an identity string, so a record whose quants or private
 * metadata changed shows up as one removed and one added.
 */
#include "modules/cache/models_event.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>

#include "framework/outbound.h"
#include "framework/ws_message.h"
#include "json/write.h"
#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "rt/blocking.h"

namespace corvane::cache {

namespace bj = boost::json;

namespace {

// A null or other non-text value gives the fallback, just as a missing key does. The returned view
// points into the record or the fallback, so both must outlive its use.
std::string_view text_or(const bj::object& record, std::string_view key, std::string_view fallback) {
    const auto* value = record.if_contains(key);
    if (value == nullptr || !value->is_string()) return fallback;
    return value->get_string();
}

// Each identity once, with the index of the last record that has it, in the
// order the records stand.
struct IdentitySet {
    std::unordered_map<std::string, std::size_t> last_index;
    std::vector<std::pair<std::string, std::size_t>> ordered;

    // Two passes: the first notes the last index of each key, the second keeps a key only at that
    // index. Records A, B, A give B at 1 and A at 2.
    explicit IdentitySet(const std::vector<bj::object>& records) {
        std::vector<std::optional<std::string>> keys;
        keys.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            keys.push_back(model_identity_key(records[i]));
            if (keys.back()) last_index.insert_or_assign(*keys.back(), i);
        }
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The key can be moved out here: no later record carries it, so it is not looked up
            // again.
            if (keys[i] && last_index.at(*keys[i]) == i) ordered.emplace_back(std::move(*keys[i]), i);
        }
    }
    bool contains(const std::string& key) const { return last_index.contains(key); }
};

// Takes only records that have an identity key, since at() throws when hfRepo is missing.
bj::object removed_ref(const bj::object& record) {
    bj::object ref;
    ref["hfRepo"] = record.at("hfRepo");
    if (const auto* revision = record.if_contains("revision"); revision && revision->is_string())
        ref["revision"] = *revision;
    if (const auto* disk = record.if_contains("disk"); disk && disk->is_string()) ref["disk"] = *disk;
    return ref;
}

}  // namespace

std::optional<std::string> model_identity_key(const bj::object& record) {
    const auto* repo = record.if_contains("hfRepo");
    if (repo == nullptr || !repo->is_string()) return std::nullopt;
    // Repo "a/b" with quants "Q4" and "Q8" and nothing else gives a/b, NUL, NUL, primary, NUL,
    // Q4,Q8, NUL. The separators stay even around empty parts, so one part cannot slide into the
    // next.
    std::string key(repo->get_string());
    key += '\0';
    key += text_or(record, "revision", "");
    key += '\0';
    key += text_or(record, "disk", "primary");
    key += '\0';
    if (const auto* quants = record.if_contains("quants"); quants && quants->is_array()) {
        bool first = true;
        for (const auto& item : quants->get_array()) {
            // A skipped item leaves `first` alone, so no stray comma appears.
            if (!item.is_string()) continue;
            if (!first) key += ',';
            key += item.get_string();
            first = false;
        }
    }
    key += '\0';
    if (const auto* metadata = record.if_contains("privateMetadata")) key += json::to_compact(*metadata);
    return key;
}

std::optional<bj::object> models_event_payload(std::string_view node_id, std::string_view reason,
                                               const std::vector<bj::object>& old_records, bool old_truncated,
                                               const std::vector<bj::object>& new_records, bool new_truncated) {
    const IdentitySet before(old_records);
    const IdentitySet after(new_records);
    bj::array added;
    for (const auto& [key, index] : after.ordered)
        if (!before.contains(key)) added.push_back(new_records[index]);
    bj::array removed;
    for (const auto& [key, index] : before.ordered)
        if (!after.contains(key)) removed.push_back(removed_ref(old_records[index]));
    // A flip of the truncation flag alone still makes an event, one with neither list in it.
    if (added.empty() && removed.empty() && old_truncated == new_truncated) return std::nullopt;

    // The watcher cannot tell a deletion from other outside changes; a change
    // that only took records away is reported as a removal.
    if (reason == kModelsEventExternal && added.empty()) reason = kModelsEventRemoved;
    bj::object payload;
    payload["nodeId"] = node_id;
    if (!added.empty()) payload["added"] = std::move(added);
    if (!removed.empty()) payload["removed"] = std::move(removed);
    payload["reason"] = reason;
    payload["truncated"] = new_truncated;
    return payload;
}

boost::asio::awaitable<void> models_event_publish(std::string reason, std::shared_ptr<const ModuleContext> context) {
    auto job = [manifest_path = context->manifest_path] { return cache::model_cache_paths_current(manifest_path); };
    auto paths_op = rt::spawn_blocking(std::move(job));
    auto paths = co_await std::move(paths_op);
    // Without paths there is nothing to scan, so no event goes out.
    if (!paths) co_return;

    cache::CacheInventoryGlobal before;
    cache::CacheInventoryGlobal after;
    {
        auto lock_op = cache::inventory_lock().lock();
        auto held = co_await std::move(lock_op);
        // The baseline is whatever the previous scan left, whoever ran it.
        before = cache::cache_inventory_global_snapshot();
        // The plain scan, not the serialised one, because this coroutine already holds the
        // inventory lock.
        auto scan_op = cache::scan_model_inventory(std::move(*paths));
        (void)co_await std::move(scan_op);
        // Read back from the snapshot, not the scan's result: a scan that
        // could not complete left the snapshot as it was, which is no change.
        after = cache::cache_inventory_global_snapshot();
    }

    // Works on the two copies, so the lock need not be held while the records are compared.
    auto payload = models_event_payload(context->worker_id, reason, before.records, before.truncated, after.records,
                                        after.truncated);
    if (!payload) co_return;
    (void)try_queue_event(context->outbound, WsMessage::event(std::string(kModelsEventType), std::move(*payload)));
}

}  // namespace corvane::cache
