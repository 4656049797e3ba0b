/*
 * Keeps one process-wide storage status record behind a lock. A publish replaces the record whole,
 * and the digest and copy functions return copies, so their callers hold nothing inside it once
 * the lock is released.
 */
#include "modules/staging/storage_status.h"

#include <utility>

#include "json/write.h"
#include "shared_settings.h"

namespace corvane::staging {

namespace bj = boost::json;

GuardedStorageStatus& storage_status_snapshot_init_once() {
    static GuardedStorageStatus status;
    return status;
}

std::expected<GuardedStorageStatus::Guard, rt::Poisoned> storage_status_snapshot_lock() {
    return storage_status_snapshot_init_once().lock();
}

std::string storage_status_digest(GuardedStorageStatus& status) {
    auto guard = status.lock();
    if (!guard || !**guard || !(**guard)->digest) return {};
    return *(**guard)->digest;
}

std::string storage_status_digest_of(const bj::array& disks, const bj::value& origin) {
    bj::object whole;
    whole["status"] = disks;
    whole["ready"] = origin;
    return fnv1a64_hex(json::to_compact(whole));
}

void storage_status_publish(bj::array disks, bj::value origin, GuardedStorageStatus& status) {
    // Built before the lock is taken, so hashing does not hold up readers. Braced initialisers run
    // left to right, so the digest reads both values before they are moved from.
    StorageStatusSnapshot next{storage_status_digest_of(disks, origin), std::move(disks), std::move(origin)};
    auto guard = status.lock();
    if (!guard) return;
    **guard = std::move(next);
}

StorageStatusSnapshot storage_status_copy(GuardedStorageStatus& status) {
    auto guard = status.lock();
    if (!guard || !**guard) return {};
    return ***guard;
}

}  // namespace corvane::staging
