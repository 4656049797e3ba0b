// A few blocking steps in flight at once, from inside one blocking job:
//
//   auto done = rt::parallel_for_index<std::string>(files.size(), 4, [&](std::size_t i) { return flush(files[i]); });
//
// Indices are handed out in increasing order to the calling thread and up to
// `workers - 1` helper threads. The result is the error of the lowest index
// that failed, so a caller reports the same failure a loop in index order
// would have met first: once index k fails, indices above k not yet handed
// out are never run, while those below it (all already handed out) finish.
// Without a thread to spare the calling thread runs them all.
//
// For steps that wait on the device (fsync, small-file opens and copies)
// rather than for CPU work; every index runs at most once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rt/thread.h"

namespace corvane::rt {

template <class E, class F>
std::expected<void, E> parallel_for_index(std::size_t count, std::size_t workers, F&& task) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed_at{kNone};
  std::mutex mutex;
  std::optional<E> first_error;
  std::exception_ptr thrown;
  std::size_t thrown_at = kNone;

  auto run = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || i > failed_at.load(std::memory_order_acquire)) return;
      try {
        std::expected<void, E> done = task(i);
        if (done) continue;
        std::lock_guard lock(mutex);
        if (i < failed_at.load(std::memory_order_relaxed)) {
          first_error.emplace(std::move(done.error()));
          failed_at.store(i, std::memory_order_release);
        }
      } catch (...) {
        // A broken invariant in one step still stops the others, and
        // reaches the caller's thread as the exception it was.
        std::lock_guard lock(mutex);
        if (i < thrown_at) {
          thrown = std::current_exception();
          thrown_at = i;
        }
        if (i < failed_at.load(std::memory_order_relaxed)) failed_at.store(i, std::memory_order_release);
      }
    }
  };

  std::vector<std::jthread> helpers;
  const std::size_t wanted = std::min(workers, count) > 0 ? std::min(workers, count) - 1 : 0;
  helpers.reserve(wanted);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      helpers.push_back(spawn_named_thread("parallel-io", run));
    } catch (const std::system_error&) {
      break;  // fewer threads in flight; the calling thread still runs everything left
    }
  }
  run();
  for (auto& helper : helpers) helper.join();
  if (thrown && thrown_at == failed_at.load()) std::rethrow_exception(thrown);
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace corvane::rt
