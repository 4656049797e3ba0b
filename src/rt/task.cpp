#include "rt/task.h"

#include "rt/panic.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::rt::detail {

namespace asio = boost::asio;

TaskCore::TaskCore(asio::any_io_executor strand) : hub_(WaitHub::create()), strand_(std::move(strand)) {}

void TaskCore::abort() {
  {
    std::lock_guard lock(hub_->mutex());
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
  }
  // Cancellation slots are not thread-safe; emitting on the task's strand
  // serialises it with the task's own steps. The lambda keeps the state (and
  // so the signal) alive until it has run.
  asio::dispatch(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(hub_->mutex());
  return finished_;
}

bool TaskCore::abort_requested() const {
  std::lock_guard lock(hub_->mutex());
  return abort_requested_;
}

asio::awaitable<void> TaskCore::wait_finished() {
  auto woken = co_await hub_->wait(0, [this] { return finished_; });
  if (woken.error) throw boost::system::system_error(woken.error);
  // Woken by the end but cancelled before resuming: the joiner's outcome is
  // cancelled, so the result must stay for a later join.
  if (woken.cancelled) throw_operation_aborted();
}

JoinError classify_task_exception(std::exception_ptr error, bool abort_requested) {
  if (abort_requested) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted)
        return JoinError{JoinError::Kind::Cancelled, std::string(kTaskCancelled)};
    } catch (...) {
    }
  }
  std::string message = describe_exception(error);
  report_panic(message, error);
  return JoinError{JoinError::Kind::Panicked, std::move(message)};
}

}  // namespace corvane::rt::detail

namespace corvane::rt {

boost::asio::any_io_executor pool_executor(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
    return pool_executor(s->get_inner_executor());
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return executor;
}

}  // namespace corvane::rt
