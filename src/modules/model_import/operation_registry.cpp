/*
 * Lets commands share one running import: register it, attach to it, cancel it and wait for its
 * outcome. Cancelling and completing both change the state first and then wake the waiters, who
 * check the state again. An entry stays in the registry after complete() until remove() is called,
 * and until then an import with another id is refused, so a finished import has to be removed
 * before the next can start.
 */
#include "modules/model_import/operation_registry.h"

#include <fmt/format.h>

namespace corvane::model_import {

// The flag must be set before the wake-up: a waiter that woke first would find it unset and go
// back to sleep.
void ImportOperation::request_cancel() {
    cancel_requested.store(true, std::memory_order_release);
    cancel_notify_.notify_waiters();
}

// The condition holds a plain `this`, so the caller must keep the operation alive until the wait
// ends.
boost::asio::awaitable<void> ImportOperation::cancelled() {
    auto waiting = cancel_notify_.wait_until([this] { return is_cancelled(); });
    co_await std::move(waiting);
}

void ImportOperation::complete(ImportOperationOutcome outcome) {
    // Built before the lock: only the pointer moves while it is held.
    auto shared = std::make_shared<const ImportOperationOutcome>(std::move(outcome));
    {
        std::lock_guard lock(result_mutex_);
        if (result_) return;
        result_ = std::move(shared);
    }
    // Sent after the mutex is released, since each woken waiter calls outcome(), which takes it.
    completion_notify_.notify_waiters();
}

std::shared_ptr<const ImportOperationOutcome> ImportOperation::outcome() const {
    std::lock_guard lock(result_mutex_);
    return result_;
}

boost::asio::awaitable<std::shared_ptr<const ImportOperationOutcome>> ImportOperation::wait() {
    // The condition is looked at under the notifier's lock before each
    // suspension, so a completion between a look and the wait is not lost.
    auto waiting = completion_notify_.wait_until([this] { return outcome() != nullptr; });
    co_await std::move(waiting);
    // Not null here: the wait ended because a result was stored, and result_ is never cleared.
    co_return outcome();
}

// Lookup and insertion happen under one guard, so two commands with the same id cannot both start
// an import.
std::expected<ImportOperationRegistry::Registration, ModelImportError> ImportOperationRegistry::register_import(
    const ImportModelFolderPayload& request) {
    auto guard = operations_.lock();
    if (!guard) return std::unexpected(ModelImportError::unavailable(std::string(kRegistryUnavailable)));
    auto& operations = **guard;
    if (auto found = operations.find(request.operation_id); found != operations.end()) {
        // Compared as decoded, so key order or spacing of a resent payload
        // does not matter, but every field does.
        if (found->second->request == request) return Registration{found->second, false};
        return std::unexpected(ModelImportError::invalid(
            fmt::format("model import operation {} is already running with a different plan", request.operation_id)));
    }
    // Entries are added only when the map is empty, so it holds at most one and begin() is the
    // active import.
    if (!operations.empty())
        return std::unexpected(ModelImportError::invalid(
            fmt::format("model import operation {} is already active on this node", operations.begin()->first)));
    auto operation = std::make_shared<ImportOperation>(request);
    operations.emplace(request.operation_id, operation);
    return Registration{std::move(operation), true};
}

std::shared_ptr<ImportOperation> ImportOperationRegistry::find(const std::string& operation_id) {
    auto guard = operations_.lock();
    if (!guard) return nullptr;
    auto found = (*guard)->find(operation_id);
    return found == (*guard)->end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<ImportOperation>> ImportOperationRegistry::all() {
    std::vector<std::shared_ptr<ImportOperation>> out;
    auto guard = operations_.lock();
    if (!guard) return out;
    // The copied pointers let cancel_all_imports wait without holding the registry's lock.
    for (const auto& [id, operation] : **guard) out.push_back(operation);
    return out;
}

void ImportOperationRegistry::remove(const std::string& operation_id, const ImportOperation* operation) {
    auto guard = operations_.lock();
    if (!guard) return;
    auto found = (*guard)->find(operation_id);
    if (found != (*guard)->end() && found->second.get() == operation) (*guard)->erase(found);
}

// Every flag is set before the first wait, so the imports wind down side by side. A wait ends only
// when complete() is called, so each registered operation needs a task that gets there. An import
// registered after the list was taken is not covered.
boost::asio::awaitable<void> cancel_all_imports(ImportOperationRegistry& registry) {
    auto operations = registry.all();
    for (const auto& operation : operations) operation->request_cancel();
    for (const auto& operation : operations) {
        auto waiting = operation->wait();
        (void)co_await std::move(waiting);
        registry.remove(operation->operation_id, operation.get());
    }
}

}  // namespace corvane::model_import
