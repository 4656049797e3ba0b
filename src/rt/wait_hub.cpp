#include "rt/wait_hub.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

namespace corvane::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code, int)>;

namespace {

struct Parked;

// What an execution context knows of the coroutines of its own parked in any
// hub. A parked coroutine is owned by its handler, which lives in the hub's
// list, and the coroutine usually owns the hub (directly or through a task,
// channel or slot), so nothing but the context's end can break that cycle.
// `alive` also guards every post: once the context has begun its shutdown,
// posting to it (or touching its work count later) would reach freed memory.
struct ContextLife {
  std::mutex mutex;
  bool alive = true;
  std::list<std::shared_ptr<Parked>> parked;
};

struct Parked {
  // Boost 1.81's any_completion_handler move assignment recurses forever, so
  // the handler is only ever move-constructed.
  Parked(asio::any_io_executor executor, Handler handler)
      : executor(std::move(executor)), handler(std::move(handler)) {}

  std::uint64_t id = 0;
  std::size_t list = 0;
  std::weak_ptr<WaitHub> hub;
  std::shared_ptr<ContextLife> life;
  std::list<std::shared_ptr<Parked>>::iterator in_life;
  // Tracked so an io_context does not run out of work while a coroutine is parked here.
  asio::any_io_executor executor;
  Handler handler;
};

// Destroys a parked coroutine (through its handler) and releases its work
// count. Called outside every lock, since the coroutine's destructors may take
// them, and only while the waiter's context still exists.
void destroy_parked(Parked& waiter) {
  { Handler handler = std::move(waiter.handler); }
  asio::any_io_executor executor = std::move(waiter.executor);
}

// Registered on each execution context whose coroutines park in a hub; its
// shutdown runs while the context still exists, before the scheduler drops
// its queued handlers, and destroys every coroutine still parked.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& context)
      : asio::execution_context::service(context), life_(std::make_shared<ContextLife>()) {}

  const std::shared_ptr<ContextLife>& life() const { return life_; }

 private:
  void shutdown() override;

  std::shared_ptr<ContextLife> life_;
};

asio::execution_context::id ParkedWaiters::id;

std::shared_ptr<ContextLife> life_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<ParkedWaiters>(context).life();
}

// Queues the waiter's resumption unless its context is shutting down; a
// waiter of a dead context stays where it is until the shutdown sweep
// removes it. Called with the hub's mutex held. Deferred rather than posted:
// a wake-up from a thread of the waiter's context (one task of a connection
// waking the other) then runs on that thread after the waker's step, instead
// of waking another thread for it; from any other thread it is a post.
bool resume(Parked& waiter, error_code error, int tag) {
  std::lock_guard lock(waiter.life->mutex);
  if (!waiter.life->alive) return false;
  asio::defer(waiter.executor,
             [handler = std::move(waiter.handler), error, tag]() mutable { std::move(handler)(error, tag); });
  waiter.life->parked.erase(waiter.in_life);
  return true;
}

bool is_live(Parked& waiter) {
  std::lock_guard lock(waiter.life->mutex);
  return waiter.life->alive;
}

}  // namespace

struct WaitHub::Impl {
  std::vector<std::list<std::shared_ptr<Parked>>> lists;
  std::uint64_t next_id = 1;
};

namespace {

void ParkedWaiters::shutdown() {
  std::list<std::shared_ptr<Parked>> parked;
  {
    std::lock_guard lock(life_->mutex);
    life_->alive = false;
    parked = std::move(life_->parked);
  }
  for (auto& waiter : parked) {
    // A hub that is gone left its dead waiters to this sweep.
    if (auto hub = waiter->hub.lock()) {
      std::lock_guard lock(hub->mutex());
      hub->remove(waiter->list, waiter->id);
    }
    destroy_parked(*waiter);
  }
}

// Lives in the coroutine's cancellation slot, possibly after the wait ended, so
// it refers to the waiter by id and to the hub weakly.
struct CancelWaiter {
  std::weak_ptr<WaitHub> hub;
  std::size_t list;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const;
};

}  // namespace

WaitHub::WaitHub(std::size_t lists) : impl_(std::make_unique<Impl>()) { impl_->lists.resize(lists); }

WaitHub::~WaitHub() {
  // Only reached with waiters parked when an owner that its waiters must
  // outlive is destroyed early; their coroutines are destroyed, not resumed.
  std::vector<std::shared_ptr<Parked>> live;
  for (auto& waiters : impl_->lists) {
    for (auto& waiter : waiters) {
      std::lock_guard lock(waiter->life->mutex);
      if (!waiter->life->alive) continue;  // the shutdown sweep owns it now
      waiter->life->parked.erase(waiter->in_life);
      live.push_back(waiter);
    }
  }
  for (auto& waiter : live) destroy_parked(*waiter);
}

std::shared_ptr<WaitHub> WaitHub::create(std::size_t lists) { return std::shared_ptr<WaitHub>(new WaitHub(lists)); }

asio::awaitable<Woken> WaitHub::wait(std::size_t list, std::function<bool()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (ready()) co_return Woken{};
  }
  // Weak: the parked coroutine must not keep the hub alive by itself.
  std::weak_ptr<WaitHub> weak = weak_from_this();
  auto initiate = [this, weak, list, &ready](auto handler) {
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto life = life_of(executor);
    auto waiter = std::make_shared<Parked>(std::move(executor), Handler(std::move(handler)));
    waiter->list = list;
    waiter->hub = weak;
    waiter->life = std::move(life);

    std::lock_guard lock(mutex_);
    if (ready()) {
      asio::post(waiter->executor,
                 [handler = std::move(waiter->handler)]() mutable { std::move(handler)(error_code{}, 0); });
      return;
    }
    {
      std::lock_guard life_lock(waiter->life->mutex);
      // A coroutine runs on its context only while the context is alive.
      waiter->life->parked.push_front(waiter);
      waiter->in_life = waiter->life->parked.begin();
    }
    waiter->id = impl_->next_id++;
    impl_->lists[list].push_back(waiter);
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{weak, list, waiter->id});
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, tag] = co_await asio::async_initiate<decltype(token), void(error_code, int)>(std::move(initiate), token);
  // Asking through this_coro does not throw, unlike any other await here.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return Woken{error, tag, !error && state.cancelled() != asio::cancellation_type::none};
}

bool WaitHub::wake_one(std::size_t list, int tag) {
  auto& waiters = impl_->lists[list];
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (!resume(**it, {}, tag)) continue;
    waiters.erase(it);
    return true;
  }
  return false;
}

std::size_t WaitHub::wake_all(std::size_t list, int tag) {
  auto& waiters = impl_->lists[list];
  std::size_t count = 0;
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (resume(**it, {}, tag)) {
      it = waiters.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

std::size_t WaitHub::waiting(std::size_t list) const {
  std::size_t count = 0;
  for (const auto& waiter : impl_->lists[list])
    if (is_live(*waiter)) ++count;
  return count;
}

void WaitHub::cancel(std::size_t list, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto& waiters = impl_->lists[list];
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if ((*it)->id != id) continue;
    if (resume(**it, asio::error::operation_aborted, 0)) waiters.erase(it);
    return;
  }
}

void WaitHub::remove(std::size_t list, std::uint64_t id) {
  auto& waiters = impl_->lists[list];
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if ((*it)->id != id) continue;
    waiters.erase(it);
    return;
  }
}

namespace {

void CancelWaiter::operator()(asio::cancellation_type_t type) const {
  if (type == asio::cancellation_type::none) return;
  if (auto owner = hub.lock()) owner->cancel(list, id);
}

}  // namespace

void throw_operation_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace corvane::rt::detail
