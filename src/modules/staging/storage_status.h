// The process-wide record of the last storage status the staging module
// computed. Heartbeats carry its digest so the controller notices when the
// node's storage changed; the staging module's status task and command
// handler are its writers.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "rt/guarded.h"

namespace corvane::staging {

struct StorageStatusSnapshot {
    // A short fingerprint of the recorded status; none until one is computed.
    std::optional<std::string> digest;
};

// None until the first status is recorded.
using GuardedStorageStatus = rt::Guarded<std::optional<StorageStatusSnapshot>>;

// Created empty on first use.
GuardedStorageStatus& storage_status_snapshot_init_once();
std::expected<GuardedStorageStatus::Guard, rt::Poisoned> storage_status_snapshot_lock();

// The recorded digest, copied under the lock; empty when nothing is recorded,
// the record has no digest, or the lock is poisoned.
std::string storage_status_digest(GuardedStorageStatus& status = storage_status_snapshot_init_once());

}  // namespace corvane::staging
