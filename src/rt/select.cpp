#include "rt/select.h"

#include "rt/wait_hub.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <numeric>
#include <random>

namespace corvane::rt::detail {

namespace asio = boost::asio;

struct RaceCore::Impl {
  explicit Impl(std::size_t branches) : signals(branches), started(branches, false), running(branches) {}
  std::vector<asio::cancellation_signal> signals;
  std::vector<bool> started;
  std::shared_ptr<WaitHub> hub = WaitHub::create();
  std::size_t running;
  bool settled = false;
  // A branch ended first and its outcome is recorded in the race's state.
  bool won = false;

  // Branches not started yet are skipped: they see `settled` when they start.
  void cancel_all_but(std::size_t keep) {
    for (std::size_t i = 0; i < signals.size(); ++i)
      if (i != keep && started[i]) signals[i].emit(asio::cancellation_type::terminal);
  }
};

RaceCore::RaceCore(std::size_t branches) : impl(std::make_unique<Impl>(branches)) {}

RaceCore::~RaceCore() = default;

bool RaceCore::begin(std::size_t branch) {
  std::lock_guard lock(impl->hub->mutex());
  if (impl->settled) return false;
  impl->started[branch] = true;
  return true;
}

void RaceCore::end() {
  std::lock_guard lock(impl->hub->mutex());
  if (--impl->running == 0) impl->hub->wake_all(0);
}

bool RaceCore::claim(std::size_t branch) {
  {
    std::lock_guard lock(impl->hub->mutex());
    if (std::exchange(impl->settled, true)) return false;
    impl->won = true;
  }
  impl->cancel_all_but(branch);
  return true;
}

namespace {

// Cancellation slots are not thread-safe, so the branches, the winner that
// cancels them and the caller that may cancel the race share one strand.
asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::any_io_executor>>() ||
      executor.target<asio::strand<asio::io_context::executor_type>>())
    return executor;
  return asio::make_strand(executor);
}

std::vector<std::size_t> start_order(std::size_t count, bool biased) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  if (!biased) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    std::shuffle(order.begin(), order.end(), generator);
  }
  return order;
}

asio::awaitable<bool> wait_all_ended(const std::shared_ptr<RaceCore>& core) {
  auto* impl = core->impl.get();
  auto woken = co_await impl->hub->wait(0, [impl] { return impl->running == 0; });
  co_return !woken.error;
}

}  // namespace

asio::awaitable<void> run_race(std::shared_ptr<RaceCore> core, std::vector<asio::awaitable<void>> branches,
                               bool biased) {
  auto strand = serial_executor(co_await asio::this_coro::executor);
  for (std::size_t index : start_order(branches.size(), biased)) {
    // Asio still touches the branch's cancellation slot after the body ends,
    // so the signals live until each branch's completion has run. The signals
    // are only ever emitted on `strand` itself, where co_spawn's forwarding of
    // them runs inline: never as a posted call that could outlive a branch.
    auto ended = [core](std::exception_ptr) {};
    asio::co_spawn(strand, std::move(branches[index]),
                   asio::bind_cancellation_slot(core->impl->signals[index].slot(), std::move(ended)));
  }
  if (co_await wait_all_ended(core)) co_return;

  // The caller was cancelled: cancel every branch and still wait for their
  // clean-up, which needs this one wait to ignore the pending cancellation.
  // The task stays cancelled, so its later awaits still fail.
  asio::dispatch(strand, [core] {
    {
      std::lock_guard lock(core->impl->hub->mutex());
      core->impl->settled = true;
    }
    core->impl->cancel_all_but(core->impl->signals.size());
  });
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await wait_all_ended(core);
  co_await asio::this_coro::throw_if_cancelled(true);
  // A branch that won before the cancellation arrived may have consumed
  // something (a queue item, a permit) that only its result carries; dropping
  // it would lose that for good, so the outcome is handed back and the
  // cancellation surfaces at the caller's next await instead.
  bool won = false;
  {
    std::lock_guard lock(core->impl->hub->mutex());
    won = core->impl->won;
  }
  if (won) co_return;
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace corvane::rt::detail
