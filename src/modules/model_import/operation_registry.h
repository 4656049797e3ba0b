// The imports a session's module has registered, by operationId, and the
// record one import shares with every command that waits on it. Created
// empty per session and shared, so an import task can keep it alive after
// the session ends.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "modules/model_import/import_error.h"
#include "modules/model_import/payloads.h"
#include "rt/guarded.h"
#include "rt/notify.h"

namespace corvane::model_import {

inline constexpr std::string_view kRegistryUnavailable = "model import operation registry is unavailable";

// How an import ended: the reply data, or its error. Shared, so every waiter
// receives the same outcome without copying it under a lock.
using ImportOperationOutcome = std::expected<boost::json::value, ModelImportError>;

class ImportOperation {
public:
    // An operation for engine runs outside the module, which read only the
    // id and the flag.
    ImportOperation() = default;
    explicit ImportOperation(ImportModelFolderPayload payload)
        : operation_id(payload.operation_id), request(std::move(payload)) {}
    ImportOperation(const ImportOperation&) = delete;
    ImportOperation& operator=(const ImportOperation&) = delete;

    // Set before the operation is shared and never changed after.
    std::string operation_id;
    // The validated request, as the command that registered it decoded it.
    ImportModelFolderPayload request;
    // Set once by a cancel, never reset. The engine reads it at its
    // checkpoints; use request_cancel() to set it, so waiters wake.
    std::atomic<bool> cancel_requested{false};

    bool is_cancelled() const { return cancel_requested.load(std::memory_order_acquire); }
    // Sets the flag, then wakes everyone waiting for a cancel.
    void request_cancel();
    // Returns once a cancel has been requested (at once when it already was).
    // Cancellation-safe, so it can be raced against a lock wait.
    boost::asio::awaitable<void> cancelled();

    // Stores the outcome and wakes every waiter. Only the first call counts.
    void complete(ImportOperationOutcome outcome);
    // The outcome once the import has ended; never consumes it.
    boost::asio::awaitable<std::shared_ptr<const ImportOperationOutcome>> wait();
    // The outcome when the import has ended, else null.
    std::shared_ptr<const ImportOperationOutcome> outcome() const;

private:
    rt::Notify cancel_notify_;
    // Filled once; only a pointer is copied under the mutex, so nothing
    // that can throw runs while it is held.
    mutable std::mutex result_mutex_;
    std::shared_ptr<const ImportOperationOutcome> result_;
    rt::Notify completion_notify_;
};

class ImportOperationRegistry {
public:
    struct Registration {
        std::shared_ptr<ImportOperation> operation;
        // False when the command attached to an identical running import.
        bool started = false;
    };

    // A new operation for the request, or the running one with the same
    // operationId when its request is identical. Refused when another plan
    // runs under that id or another import runs at all.
    std::expected<Registration, ModelImportError> register_import(const ImportModelFolderPayload& request);
    // The registered operation of that id, or null (also when the registry
    // is unusable).
    std::shared_ptr<ImportOperation> find(const std::string& operation_id);
    // Every registered operation, in id order; none when unusable.
    std::vector<std::shared_ptr<ImportOperation>> all();
    // Drops the entry of that id only when it is this very operation, so an
    // older task never removes a newer import of the same id.
    void remove(const std::string& operation_id, const ImportOperation* operation);

private:
    rt::Guarded<std::map<std::string, std::shared_ptr<ImportOperation>>> operations_;
};

// Cancels every registered import, then waits for each to end.
boost::asio::awaitable<void> cancel_all_imports(ImportOperationRegistry& registry);

}  // namespace corvane::model_import
