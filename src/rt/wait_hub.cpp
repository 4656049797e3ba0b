#include "rt/wait_hub.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <list>
#include <vector>

namespace corvane::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code, int)>;

namespace {

struct Waiter {
  std::uint64_t id;
  // Tracked so an io_context does not run out of work while a coroutine is parked here.
  asio::any_io_executor executor;
  Handler handler;
};

void resume(Waiter& waiter, error_code error, int tag) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler), error, tag]() mutable {
    std::move(handler)(error, tag);
  });
}

}  // namespace

struct WaitHub::Impl {
  std::vector<std::list<Waiter>> lists;
  std::uint64_t next_id = 1;
};

namespace {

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

WaitHub::~WaitHub() = default;

std::shared_ptr<WaitHub> WaitHub::create(std::size_t lists) {
  return std::shared_ptr<WaitHub>(new WaitHub(lists));
}

asio::awaitable<Woken> WaitHub::wait(std::size_t list, std::function<bool()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (ready()) co_return Woken{};
  }
  auto self = shared_from_this();
  auto initiate = [self, list, &ready](auto handler) {
    std::lock_guard lock(self->mutex_);
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    if (ready()) {
      Waiter now{0, std::move(executor), Handler(std::move(handler))};
      resume(now, {}, 0);
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = self->impl_->next_id++;
    self->impl_->lists[list].push_back(Waiter{id, std::move(executor), Handler(std::move(handler))});
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{self, list, id});
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, tag] = co_await asio::async_initiate<decltype(token), void(error_code, int)>(
      std::move(initiate), token);
  // Asking through this_coro does not throw, unlike any other await here.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return Woken{error, tag, !error && state.cancelled() != asio::cancellation_type::none};
}

bool WaitHub::wake_one(std::size_t list, int tag) {
  auto& waiters = impl_->lists[list];
  if (waiters.empty()) return false;
  resume(waiters.front(), {}, tag);
  waiters.pop_front();
  return true;
}

std::size_t WaitHub::wake_all(std::size_t list, int tag) {
  auto& waiters = impl_->lists[list];
  const std::size_t count = waiters.size();
  for (auto& waiter : waiters) resume(waiter, {}, tag);
  waiters.clear();
  return count;
}

std::size_t WaitHub::waiting(std::size_t list) const { return impl_->lists[list].size(); }

void WaitHub::cancel(std::size_t list, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto& waiters = impl_->lists[list];
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id != id) continue;
    resume(*it, asio::error::operation_aborted, 0);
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

void throw_operation_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace corvane::rt::detail
