// Tasks: coroutines spawned onto an executor, with a handle to abort or await them.
//
//   JoinHandle<T> h = spawn(executor, make_work());     // tracked
//   spawn_detached(executor, background());             // fire and forget
//   h.abort();                                           // cancel at the current await
//   std::expected<T, JoinError> r = co_await h.join();   // once; immediate if already ended;
//                                                        // a cancelled join takes nothing
//   co_await h.finished();                               // waits for the end, takes nothing
//   h.is_finished();  h.detach();
//
// Each task runs on its own strand, made on the executor beneath any strand it
// is spawned from, so tasks run side by side on the runtime's threads and
// abort() may be called from any thread.
//
// Abort contract: abort() emits terminal cancellation into the task. The await
// it is parked on ends with boost::system::system_error(operation_aborted), and
// from then on every further Asio await in the task fails the same way: an
// aborted task is finished. It may catch the error to run clean-up code that
// does not await, and must then return or rethrow. A task aborted before it
// ends joins as JoinError::Kind::Cancelled, whatever it returns.
//
// Panics: any other exception escaping the task is caught at the task
// boundary, handed to the panic observer (rt/panic.h), and joins as
// JoinError::Kind::Panicked carrying the exception's message. Detached tasks
// panic the same way; nothing a task throws terminates the process.
//
// Destroying a handle that was neither detached nor moved from aborts its task.
// Handles and tasks must not outlive the executor's execution context.
#pragma once

#include "rt/wait_hub.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane::rt {

struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind;
  std::string message;  // the panic's message; a fixed text for Cancelled

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panicked; }
};

inline constexpr std::string_view kTaskCancelled = "task was cancelled";

namespace detail {

// The non-template half of a task's shared state.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(boost::asio::any_io_executor strand);
  virtual ~TaskCore() = default;

  void abort();
  bool is_finished() const;
  bool abort_requested() const;
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  boost::asio::awaitable<void> wait_finished();

 protected:
  // Records the end of the task; `store` runs under the lock.
  template <class F>
  void finish(F&& store) {
    std::lock_guard lock(hub_->mutex());
    store();
    finished_ = true;
    hub_->wake_all(0);
  }

  std::shared_ptr<WaitHub> hub_;

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  bool finished_ = false;
  bool abort_requested_ = false;
};

// Maps how a task's body ended to its join result and reports panics.
JoinError classify_task_exception(std::exception_ptr error, bool abort_requested);

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  using Result = std::expected<T, JoinError>;

  void complete(Result result) {
    finish([&] { result_.emplace(std::move(result)); });
  }

  boost::asio::awaitable<Result> take() {
    co_await wait_finished();
    std::lock_guard lock(hub_->mutex());
    if (!result_) throw std::logic_error("JoinHandle::join called twice");
    Result out = std::move(*result_);
    result_.reset();
    co_return out;
  }

 private:
  std::optional<Result> result_;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> body) {
  std::exception_ptr error;
  std::optional<typename TaskState<T>::Result> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      result.emplace();
    } else {
      result.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error)
    result.emplace(std::unexpected(classify_task_exception(error, state->abort_requested())));
  else if (state->abort_requested())
    result.emplace(std::unexpected(JoinError{JoinError::Kind::Cancelled, std::string(kTaskCancelled)}));
  state->complete(std::move(*result));
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&& other) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      if (state_) state_->abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinHandle() {
    if (state_) state_->abort();
  }

  void abort() {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  // The task keeps running on its own; this handle becomes empty.
  void detach() { state_.reset(); }

  // Cancelling the joiner leaves the task running and its result in place
  // for a later join. The state is taken when join() is called, not when the
  // awaitable first runs, so the handle may be detached or destroyed (which
  // aborts the task) while a join started from it is still pending.
  boost::asio::awaitable<std::expected<T, JoinError>> join() { return join_state(state_); }

  // The end of the task, leaving its result for join(). Safe to race: a
  // losing wait takes nothing, so what the task produced is never dropped.
  // Like join(), it takes the state when called.
  boost::asio::awaitable<void> finished() { return finished_state(state_); }

 private:
  static boost::asio::awaitable<void> finished_state(std::shared_ptr<detail::TaskState<T>> state) {
    if (!state) throw std::logic_error("finished on an empty JoinHandle");
    co_await state->wait_finished();
  }

  static boost::asio::awaitable<std::expected<T, JoinError>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
    if (!state) throw std::logic_error("join on an empty JoinHandle");
    co_return co_await state->take();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// The executor beneath any strands wrapping `executor`. A task's strand is
// made on it, so a task spawned from inside another task runs beside it on the
// runtime's threads instead of taking turns on the spawner's strand.
boost::asio::any_io_executor pool_executor(const boost::asio::any_io_executor& executor);

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  boost::asio::any_io_executor strand = boost::asio::make_strand(pool_executor(executor));
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  // co_spawn forwards our signal to the body by a dispatch onto `strand`, and
  // TaskCore::abort emits it on that strand, so the forwarding runs inline:
  // never as a posted call into a signal the finished body has freed. Asio
  // still touches the slot in the state's signal after the body has ended, so
  // the handler keeps the state alive until co_spawn is done with it, even
  // when every handle is already gone.
  auto on_end = [state](std::exception_ptr) {};
  boost::asio::co_spawn(strand, detail::run_task<T>(state, std::move(body)),
                        boost::asio::bind_cancellation_slot(state->slot(), std::move(on_end)));
  return JoinHandle<T>(std::move(state));
}

inline void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body) {
  spawn(executor, std::move(body)).detach();
}

}  // namespace corvane::rt
