#include "rt/alarm.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

namespace {

struct TimerAlarm final : Alarm {
  explicit TimerAlarm(const asio::any_io_executor& executor) : timer(executor) {}
  void cancel() override {
    if (cancelled) return;
    cancelled = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool cancelled = false;
};

// Another clock's alarm: its sleep as a task on the executor, ended by
// cancellation.
struct SleepAlarm final : Alarm {
  void cancel() override {
    if (cancelled) return;
    cancelled = true;
    signal.emit(asio::cancellation_type::terminal);
  }
  asio::cancellation_signal signal;
  bool cancelled = false;
};

}  // namespace

std::shared_ptr<Alarm> alarm_at(Clock& clock, Clock::time_point deadline, const asio::any_io_executor& executor,
                                std::function<void()> fired) {
  if (dynamic_cast<SystemClock*>(&clock)) {
    auto alarm = std::make_shared<TimerAlarm>(executor);
    alarm->timer.expires_at(deadline);
    // A timer that expired before cancel() still completes without an
    // error, hence the flag.
    auto done = [alarm, fired = std::move(fired)](const boost::system::error_code&) {
      if (!alarm->cancelled) fired();
    };
    alarm->timer.async_wait(asio::bind_executor(executor, std::move(done)));
    return alarm;
  }
  auto alarm = std::make_shared<SleepAlarm>();
  auto sleeping = clock.sleep_until(deadline);
  // The completion holds the alarm, so the signal co_spawn's slot points
  // into lives until the task is done; the task runs on the executor that
  // cancels it, so the cancellation reaches it there.
  auto done = [alarm, fired = std::move(fired)](const std::exception_ptr& failure) {
    if (!failure && !alarm->cancelled) fired();
  };
  asio::co_spawn(executor, std::move(sleeping), asio::bind_cancellation_slot(alarm->signal.slot(), std::move(done)));
  return alarm;
}

}  // namespace corvane::rt
