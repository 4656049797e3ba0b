/*
 * Starts threads that all run one io_context, marks each with the runtime it serves so block_on
 * can refuse them, and stops and joins them on destruction.
 */
#include "rt/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace corvane::rt {

namespace {
// A pointer rather than a flag, so a thread of one Runtime may still block on another.
thread_local const Runtime* current_runtime = nullptr;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t threads) {
  // hardware_concurrency() may return 0 when the count is unknown.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  // Must exist before the threads start: with no outstanding work, run() returns at once.
  runtime->work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      runtime->context_.get_executor());
  try {
    runtime->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      runtime->threads_.emplace_back([self = runtime.get()] {
        current_runtime = self;
        self->context_.run();
      });
    }
  } catch (const std::system_error& e) {
    // The destructor stops and joins the threads that did start.
    return std::unexpected(fmt::format("starting runtime thread: {}", e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  // Without stop(), the joins would wait for pending timers and I/O to finish.
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

bool Runtime::on_runtime_thread() const { return current_runtime == this; }

void Runtime::refuse_own_thread() const {
  if (on_runtime_thread()) throw std::logic_error("Runtime::block_on called on a runtime thread");
}

}  // namespace corvane::rt
