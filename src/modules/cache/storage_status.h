// The process-wide record of the last storage status the staging module
// computed: the status of every configured cache disk, the origin status and
// their digest. Heartbeats carry the digest so the controller notices when
// the node's storage changed, and "cmd:pull_inventory" answers the "cache"
// kind from it; the storage status task and the cache commands publish.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "rt/guarded.h"

namespace corvane::cache {

struct StorageStatusSnapshot {
    // A short fingerprint of the recorded status; none until one is computed.
    std::optional<std::string> digest;
    // One status object per configured cache disk, in configuration order.
    boost::json::array disks{};
    // The origin status object; null until one is recorded.
    boost::json::value origin{};
    // The ticket of the computation that produced it.
    std::uint64_t ticket = 0;
};

// None until the first status is recorded.
using GuardedStorageStatus = rt::Guarded<std::optional<StorageStatusSnapshot>>;

// Created empty on first use.
GuardedStorageStatus& storage_status_state();
std::expected<GuardedStorageStatus::Guard, rt::Poisoned> storage_status_snapshot_lock();

// The recorded digest, copied under the lock; empty when nothing is recorded,
// the record has no digest, or the lock is poisoned.
std::string storage_status_digest(GuardedStorageStatus& status = storage_status_state());

// FNV-1a (16 lower-case hex digits) of the compact JSON text of
// {"status": disks, "ready": origin}.
std::string storage_status_digest_of(const boost::json::array& disks, const boost::json::value& origin);

// Taken before a status is computed: a computation that begins later holds a
// higher ticket. Process-wide.
std::uint64_t storage_status_ticket();

// Computes the digest first, then replaces the record under the lock, so the
// lock is held only for the swap; a poisoned lock drops the new values. So
// do values computed under a ticket older than the recorded one's: a slow
// pass that began before a deletion never puts back what the deletion's own
// pass recorded afterwards.
void storage_status_publish(std::uint64_t ticket, boost::json::array disks, boost::json::value origin,
                            GuardedStorageStatus& status = storage_status_state());
// The same with a ticket taken now.
void storage_status_publish(boost::json::array disks, boost::json::value origin,
                            GuardedStorageStatus& status = storage_status_state());

// A copy of the record; the empty record (no disks, null origin, no digest)
// before the first publication or when the lock is poisoned.
StorageStatusSnapshot storage_status_copy(GuardedStorageStatus& status = storage_status_state());

}  // namespace corvane::cache
