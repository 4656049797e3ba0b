/*
 * Builds the inventory reply from copied records, with one builder for each kind.
 * pull_inventory_reply reads only its arguments: it collects the text items of the request, then
 * builds a member for each in turn. An unknown kind returns at once, and the members built before
 * it are discarded.
 */
#include "modules/staging/inventory_pull.h"

#include <fmt/format.h>

namespace corvane::staging {

namespace bj = boost::json;

namespace {

bj::object models_member(const cache::CacheInventoryGlobal& inventory) {
    bj::array records;
    for (const auto& record : inventory.records) records.push_back(record);
    bj::object out;
    out["models"] = std::move(records);
    out["digest"] = inventory.models_digest;
    out["truncated"] = inventory.truncated;
    return out;
}

bj::object containers_member(const engines::ContainerDigest& containers) {
    bj::array list;
    for (const auto& [id, name] : containers.containers)
        list.push_back(bj::object{{"dockerContainerId", id}, {"name", name}});
    bj::object out;
    out["containers"] = std::move(list);
    out["digest"] = containers.digest;
    return out;
}

// One critical disk is enough to make cacheCritical true. Records that are not objects are passed
// over in that test but still appear in cacheStatus, and an absent digest becomes empty text.
bj::object cache_member(const cache::StorageStatusSnapshot& storage) {
    bool critical = false;
    for (const auto& disk : storage.disks) {
        const auto* object = disk.if_object();
        if (object == nullptr) continue;
        const auto found = object->find("critical");
        // Only the JSON value true counts: "true" or 1 are not a verdict.
        if (found != object->end() && found->value().is_bool() && found->value().get_bool()) critical = true;
    }
    bj::object out;
    out["cacheStatus"] = storage.disks;
    out["cacheReady"] = storage.origin;
    out["cacheCritical"] = critical;
    out["digest"] = storage.digest.value_or("");
    return out;
}

}  // namespace

// The copies are taken one after another, so a scan that finishes in between can leave them from
// different moments.
InventorySources inventory_sources_now() {
    return {cache::cache_inventory_global_snapshot(), engines::container_digest_snapshot(),
            cache::storage_status_copy()};
}

std::expected<bj::object, std::string> pull_inventory_reply(const bj::value& payload, const InventorySources& sources) {
    // These views borrow the payload's text, so the payload must stay unchanged while they are in
    // use.
    std::vector<std::string_view> kinds;
    if (const auto* object = payload.if_object()) {
        if (const auto* listed = object->if_contains("kinds"); listed != nullptr && listed->is_array())
            for (const auto& item : listed->get_array())
                if (item.is_string()) kinds.emplace_back(item.get_string());
    }
    // An absent list, an empty one and one such as [1, null] all end here.
    if (kinds.empty()) return std::unexpected(std::string(kKindsRequired));

    bj::object reply;
    for (std::string_view kind : kinds) {
        bj::object member;
        if (kind == "models")
            member = models_member(sources.models);
        else if (kind == "containers")
            member = containers_member(sources.containers);
        else if (kind == "cache")
            member = cache_member(sources.storage);
        else
            return std::unexpected(fmt::format(fmt::runtime(kUnknownInventoryKind), kind));
        // Assigning to a present key keeps its place and replaces its value.
        reply[kind] = std::move(member);
    }
    return reply;
}

}  // namespace corvane::staging
