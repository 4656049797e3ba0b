/*
 * Holds one record behind a lock and exchanges it whole: a publisher digests its values and swaps
 * them in if its ticket is not outdated, while readers take copies, so no reference outlives the
 * lock.
 */
#include "modules/cache/storage_status.h"

#include <atomic>
#include <utility>

#include "base/digest.h"
#include "json/write.h"

namespace corvane::cache {

namespace bj = boost::json;

GuardedStorageStatus& storage_status_state() {
    static GuardedStorageStatus status;
    return status;
}

std::expected<GuardedStorageStatus::Guard, rt::Poisoned> storage_status_snapshot_lock() {
    return storage_status_state().lock();
}

std::string storage_status_digest(GuardedStorageStatus& status) {
    auto guard = status.lock();
    // Three things can be absent in turn: the lock, the record and its digest.
    if (!guard || !**guard || !(**guard)->digest) return {};
    return *(**guard)->digest;
}

std::string storage_status_digest_of(const bj::array& disks, const bj::value& origin) {
    bj::object whole;
    whole["status"] = disks;
    whole["ready"] = origin;
    return fnv1a64_hex(json::to_compact(whole));
}

std::uint64_t storage_status_ticket() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void storage_status_publish(std::uint64_t ticket, bj::array disks, bj::value origin, GuardedStorageStatus& status) {
    // Braced initialisers run left to right, so the digest reads both values before the moves
    // empty them.
    StorageStatusSnapshot next{storage_status_digest_of(disks, origin), std::move(disks), std::move(origin), ticket};
    auto guard = status.lock();
    if (!guard) return;
    // With ticket 7 recorded, 5 is dropped, while 7 or 8 replaces the record.
    if (**guard && (**guard)->ticket > ticket) return;
    **guard = std::move(next);
}

void storage_status_publish(bj::array disks, bj::value origin, GuardedStorageStatus& status) {
    // Drawn after the values were computed, this ticket outranks those handed out earlier, even to
    // passes still running.
    storage_status_publish(storage_status_ticket(), std::move(disks), std::move(origin), status);
}

StorageStatusSnapshot storage_status_copy(GuardedStorageStatus& status) {
    auto guard = status.lock();
    if (!guard || !**guard) return {};
    return ***guard;
}

}  // namespace corvane::cache
