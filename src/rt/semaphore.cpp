#include "rt/semaphore.h"

#include "rt/wait_hub.h"

#include <boost/system/system_error.hpp>

#include <mutex>
#include <utility>

namespace corvane::rt {

namespace {
// The tag close() wakes waiters with; a plain wake-up hands over a permit.
constexpr int kClosedTag = 1;
}  // namespace

struct Semaphore::State {
  explicit State(std::size_t permits) : available(permits) {}

  std::shared_ptr<detail::WaitHub> hub = detail::WaitHub::create();
  // Guarded by hub->mutex(). Non-zero only while nobody is queued, since a
  // release hands its permit to the first waiter instead of counting it.
  std::size_t available;
  bool closed = false;

  void release() {
    std::lock_guard lock(hub->mutex());
    if (closed || !hub->wake_one(0)) ++available;
  }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

boost::asio::awaitable<std::expected<Semaphore::Permit, std::string_view>> Semaphore::acquire() {
  // The waiter holds the state, so the ready check below can use it plainly.
  auto state = state_;
  auto* raw = state.get();
  bool saw_closed = false;
  // Runs under the hub's mutex, inside wait(), while this frame is alive.
  auto take_if_free = [raw, &saw_closed] {
    if (raw->closed) {
      saw_closed = true;
      return true;
    }
    if (raw->available == 0) return false;
    --raw->available;
    return true;
  };
  auto woken = co_await state->hub->wait(0, take_if_free);
  if (woken.error) throw boost::system::system_error(woken.error);
  const bool closed = saw_closed || woken.tag == kClosedTag;
  if (woken.cancelled) {
    // A permit was handed over but the caller is gone: pass it on.
    if (!closed) state->release();
    detail::throw_operation_aborted();
  }
  if (closed) co_return std::unexpected(kSemaphoreClosed);
  co_return Permit(std::move(state));
}

void Semaphore::close() {
  std::lock_guard lock(state_->hub->mutex());
  state_->closed = true;
  state_->hub->wake_all(0, kClosedTag);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->hub->mutex());
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->hub->mutex());
  return state_->available;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(state_->hub->mutex());
  return state_->hub->waiting(0);
}

Semaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (auto state = std::move(state_)) state->release();
}

}  // namespace corvane::rt
