#include "modules/model_import/operation_registry.h"

namespace corvane::model_import {

void ImportOperationRegistry::cancel_all() {
    // Cancelling must reach the imports even after a panic under the lock.
    auto guard = operations_.lock_ignoring_poison();
    for (auto& [id, operation] : *guard) operation->cancel_requested = true;
}

}  // namespace corvane::model_import
