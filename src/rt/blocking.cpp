#include "rt/blocking.h"

#include "rt/panic.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::rt {

namespace {

thread_local bool blocking_thread = false;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t limit) : limit_(limit) {}

  bool idle() {
    std::lock_guard lock(mutex_);
    return jobs_.empty() && idle_ == threads_;
  }

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    if (jobs_.size() > idle_ && threads_ < limit_) {
      // A failed thread start leaves the job queued for the existing threads.
      // With none to run it, the job leaves the queue before the error reaches
      // the caller, so a retry never makes it run twice.
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) {
          jobs_.pop_back();
          throw;
        }
      }
    }
  }

 private:
  void work() {
    blocking_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woke = ready_.wait_for(lock, kIdleRetire, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleRetire{30};

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

BlockingPool& pool() {
  // Leaked on purpose: its detached threads may still be running at exit.
  static auto* instance = new BlockingPool(blocking_pool_limit());
  return *instance;
}

}  // namespace

std::size_t blocking_pool_limit() {
  return std::max<std::size_t>(32, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

bool on_blocking_thread() { return blocking_thread; }

bool blocking_pool_idle() { return pool().idle(); }

namespace detail {

void submit_blocking(std::move_only_function<void()> job) { pool().submit(std::move(job)); }

JoinError blocking_failure(JoinError::Kind kind) { return JoinError{kind, std::string(kBlockingJobFailed)}; }

JoinError blocking_panic(std::exception_ptr error) {
  report_panic(describe_exception(error), error);
  return blocking_failure(JoinError::Kind::Panicked);
}

}  // namespace detail
}  // namespace corvane::rt
