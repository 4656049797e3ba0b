#include "modules/staging/storage_status.h"

namespace corvane::staging {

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

}  // namespace corvane::staging
