// Named OS threads, so `top -H` and core dumps say what each thread is.
//
//   std::jthread t = spawn_named_thread("xid-journal", [](std::stop_token stop) {...});
//   std::jthread u = spawn_named_thread("flock-wait", [] {...});
//
// The name is cut to 15 bytes, the kernel's limit. The function may take a
// std::stop_token; the jthread requests stop and joins when destroyed.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvane::rt {

inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

template <class F>
std::jthread spawn_named_thread(std::string name, F f) {
  return std::jthread([name = std::move(name), f = std::move(f)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
      f(std::move(stop));
    else
      f();
  });
}

}  // namespace corvane::rt
