#include "rt/panic.h"

#include <memory>
#include <mutex>

namespace corvane::rt {
namespace {

struct ObserverSlot {
  std::mutex mutex;
  std::shared_ptr<const PanicObserver> observer;
};

ObserverSlot& slot() {
  // Leaked on purpose: detached tasks may still panic during static destruction.
  static auto* instance = new ObserverSlot;
  return *instance;
}

}  // namespace

void set_panic_observer(PanicObserver observer) {
  auto next = observer ? std::make_shared<const PanicObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(slot().mutex);
  slot().observer = std::move(next);
}

void report_panic(std::string_view message, std::exception_ptr error) noexcept {
  std::shared_ptr<const PanicObserver> observer;
  {
    std::lock_guard lock(slot().mutex);
    observer = slot().observer;
  }
  // Called outside the lock so an observer may replace itself.
  if (!observer) return;
  try {
    (*observer)(message, std::move(error));
  } catch (...) {
  }
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace corvane::rt
