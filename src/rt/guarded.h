// Guarded<T> / RwGuarded<T>: a value together with the mutex that protects it.
//
//   Guarded<State> state(initial);
//   if (auto g = state.lock()) (*g)->count++;   // std::expected<Guard, Poisoned>
//   else render "<what> lock poisoned";           // the caller owns the text
//   state.try_lock();                             // error: TryLockError::{WouldBlock, Poisoned}
//   state.lock_ignoring_poison();                 // reach the value after a panic
//
//   RwGuarded<Table> table;
//   table.read()  -> std::expected<ReadGuard, Poisoned>    (shared)
//   table.write() -> std::expected<WriteGuard, Poisoned>   (exclusive)
//   try_read(), try_write(), read_ignoring_poison(), write_ignoring_poison()
//
// A guard (a write guard for RwGuarded) destroyed while an exception unwinds
// through it marks the value poisoned: the invariant it protects may be half
// updated. Later locks report Poisoned until clear_poison(). Never hold a
// guard across a co_await: the mutex belongs to a thread, and the coroutine
// may resume on another.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvane::rt {

struct Poisoned {};
enum class TryLockError { WouldBlock, Poisoned };

namespace detail {

// Notices an exception unwinding through the guard that owns it.
class UnwindDetector {
 public:
  UnwindDetector() : exceptions_(std::uncaught_exceptions()) {}
  bool unwinding() const { return std::uncaught_exceptions() > exceptions_; }

 private:
  int exceptions_;
};

}  // namespace detail

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), detector_(other.detector_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && detector_.unwinding()) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock) : owner_(owner), lock_(std::move(lock)) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    detail::UnwindDetector detector_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  std::expected<Guard, Poisoned> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return Guard(this, std::move(lock));
  }

  std::expected<Guard, TryLockError> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(TryLockError::WouldBlock);
    if (poisoned_.load()) return std::unexpected(TryLockError::Poisoned);
    return Guard(this, std::move(lock));
  }

  Guard lock_ignoring_poison() { return Guard(this, std::unique_lock(mutex_)); }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
class RwGuarded {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwGuarded;
    ReadGuard(const T& value, std::shared_lock<std::shared_mutex> lock) : value_(&value), lock_(std::move(lock)) {}
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), detector_(other.detector_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && detector_.unwinding()) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwGuarded;
    WriteGuard(RwGuarded* owner, std::unique_lock<std::shared_mutex> lock) : owner_(owner), lock_(std::move(lock)) {}
    RwGuarded* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    detail::UnwindDetector detector_;
  };

  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}
  RwGuarded(const RwGuarded&) = delete;
  RwGuarded& operator=(const RwGuarded&) = delete;

  std::expected<ReadGuard, Poisoned> read() {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return ReadGuard(value_, std::move(lock));
  }
  std::expected<WriteGuard, Poisoned> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return WriteGuard(this, std::move(lock));
  }
  std::expected<ReadGuard, TryLockError> try_read() {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(TryLockError::WouldBlock);
    if (poisoned_.load()) return std::unexpected(TryLockError::Poisoned);
    return ReadGuard(value_, std::move(lock));
  }
  std::expected<WriteGuard, TryLockError> try_write() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(TryLockError::WouldBlock);
    if (poisoned_.load()) return std::unexpected(TryLockError::Poisoned);
    return WriteGuard(this, std::move(lock));
  }
  ReadGuard read_ignoring_poison() { return ReadGuard(value_, std::shared_lock(mutex_)); }
  WriteGuard write_ignoring_poison() { return WriteGuard(this, std::unique_lock(mutex_)); }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace corvane::rt
