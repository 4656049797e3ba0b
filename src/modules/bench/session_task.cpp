#include <utility>

#include "modules/bench/pipeline.h"

namespace corvane::bench {

namespace {

// Runs however the task ends (returned, panicked, aborted, or its runtime
// torn down): a session whose end went unmarked would hold its GPUs and keep
// "cmd:cancel_benchmark_session" and the session-end hook waiting.
class SessionTaskEnd {
public:
    SessionTaskEnd(std::shared_ptr<BenchSessionRegistry> registry, std::int64_t key,
                   std::shared_ptr<SessionFinished> finished, GpuReservation reservation)
        : registry_(std::move(registry)),
          key_(key),
          finished_(std::move(finished)),
          reservation_(std::move(reservation)) {}
    SessionTaskEnd(const SessionTaskEnd&) = delete;
    SessionTaskEnd& operator=(const SessionTaskEnd&) = delete;

    ~SessionTaskEnd() {
        if (registry_) {
            std::lock_guard guard(registry_->lock);
            // The session-end hook may have taken this entry out already and
            // a new session registered under the same key since: only this
            // session's own entry goes.
            auto it = registry_->sessions.find(key_);
            if (it != registry_->sessions.end() && it->second.finished == finished_) registry_->sessions.erase(it);
        }
        // The GPUs are free before anyone learns that the session finished,
        // so a waiter may start the next session on them at once.
        { GpuReservation released = std::move(reservation_); }
        if (finished_) {
            finished_->finished.store(true);
            finished_->notify.notify_waiters();
        }
    }

private:
    std::shared_ptr<BenchSessionRegistry> registry_;
    std::int64_t key_;
    std::shared_ptr<SessionFinished> finished_;
    GpuReservation reservation_;
};

}  // namespace

boost::asio::awaitable<void> benchmark_session_task(SessionTaskInputs inputs) {
    const SessionTaskEnd end(inputs.registry, inputs.registry_key, inputs.finished, std::move(inputs.reservation));
    auto gate = inputs.gate;
    auto opening = gate->opened();
    const bool opened = co_await std::move(opening);
    if (!opened) co_return;

    if (inputs.run_pipeline) {
        auto running =
            inputs.run_pipeline(std::move(inputs.request), std::move(inputs.node_id), std::move(inputs.context),
                                std::move(inputs.cancel), std::move(inputs.connection_lost));
        co_await std::move(running);
    } else {
        auto running = run_benchmark_pipeline(std::move(inputs.request), std::move(inputs.node_id),
                                              std::move(inputs.context), std::move(inputs.cancel),
                                              std::move(inputs.connection_lost), std::move(inputs.seams));
        co_await std::move(running);
    }
}

}  // namespace corvane::bench
