// The imports a session's module has registered, by operationId. Created
// empty per session and shared, so an import task can keep it alive after
// the session ends.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "rt/guarded.h"

namespace corvane::model_import {

struct ImportOperation {
    std::string operation_id;
    std::atomic<bool> cancel_requested{false};
};

class ImportOperationRegistry {
public:
    // Asks every registered import to stop.
    void cancel_all();

private:
    rt::Guarded<std::map<std::string, std::shared_ptr<ImportOperation>>> operations_;
};

}  // namespace corvane::model_import
