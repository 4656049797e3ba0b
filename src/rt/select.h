// Racing awaitables: run 2 or 3 concurrently, the first to finish wins.
//
//   std::variant<A, B> r = co_await race(a(), b());          // r.index() = the winner
//   std::variant<A, std::monostate, C> r = co_await race_biased(a(), b_void(), c());
//
// The losers are cancelled (terminal cancellation: their pending await fails
// with operation_aborted) and awaited to their end before race returns, so
// their clean-up has run. A branch not yet started when the winner is known
// never runs. A loser that completes anyway has its result dropped;
// use cancellation-safe branches (the rt channels and Notify are).
//
// race() starts the branches in a random order on every call, so when several
// are ready at once none is favoured systematically. race_biased() starts them
// in order, so the earliest ready branch wins.
//
// If the winner threw, race rethrows that exception. Cancelling the racing
// coroutine cancels every branch; race then rethrows operation_aborted, unless
// a branch had already won by then: its value (or exception) is still handed
// back, since it may carry something taken from elsewhere (a popped queue
// item), and the cancellation surfaces at the caller's next await instead. So
// a caller that owns what a branch takes must look at race's result before it
// awaits again.
// void branches yield std::monostate. The branches run on the caller's strand
// (a new strand if the caller is not on one).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::rt {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The non-template half of a race: who won, and the signals that cancel the
// other branches the moment a winner is known, before any of them can resume
// and complete as well.
class RaceCore {
 public:
  explicit RaceCore(std::size_t branches);
  ~RaceCore();
  // All three are called on the race's strand by the branch itself.
  // begin: false when a winner is already known, so the body must not start.
  bool begin(std::size_t branch);
  // claim: true for the first branch to end; cancels the others at once.
  bool claim(std::size_t branch);
  void end();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

boost::asio::awaitable<void> run_race(std::shared_ptr<RaceCore> core,
                                      std::vector<boost::asio::awaitable<void>> branches, bool biased);

template <class... Ts>
struct RaceState {
  std::shared_ptr<RaceCore> core = std::make_shared<RaceCore>(sizeof...(Ts));
  std::optional<std::variant<RaceValue<Ts>...>> value;
  std::exception_ptr error;
};

template <std::size_t I, class State, class T>
boost::asio::awaitable<void> race_branch(State& state, boost::asio::awaitable<T> body) {
  // Ending is counted here rather than in co_spawn's handler, which Asio skips
  // when a branch is cancelled before its first step.
  auto core = state.core;
  if (!core->begin(I)) {
    core->end();
    co_return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      if (core->claim(I)) state.value.emplace(std::in_place_index<I>);
    } else {
      auto result = co_await std::move(body);
      if (core->claim(I)) state.value.emplace(std::in_place_index<I>, std::move(result));
    }
  } catch (...) {
    if (core->claim(I)) state.error = std::current_exception();
  }
  core->end();
}

template <class State, class... Ts, std::size_t... I>
std::vector<boost::asio::awaitable<void>> race_branches(State& state, std::index_sequence<I...>,
                                                        boost::asio::awaitable<Ts>... bodies) {
  std::vector<boost::asio::awaitable<void>> branches;
  branches.reserve(sizeof...(Ts));
  (branches.push_back(race_branch<I>(state, std::move(bodies))), ...);
  return branches;
}

template <class... Ts>
boost::asio::awaitable<std::variant<RaceValue<Ts>...>> race_impl(bool biased, boost::asio::awaitable<Ts>... bodies) {
  RaceState<Ts...> state;
  auto branches = race_branches(state, std::index_sequence_for<Ts...>{}, std::move(bodies)...);
  co_await run_race(state.core, std::move(branches), biased);
  if (state.error) std::rethrow_exception(state.error);
  co_return std::move(*state.value);
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                      boost::asio::awaitable<B> b) {
  return detail::race_impl<A, B>(false, std::move(a), std::move(b));
}

template <class A, class B, class C>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>, RaceValue<C>>> race(boost::asio::awaitable<A> a,
                                                                                    boost::asio::awaitable<B> b,
                                                                                    boost::asio::awaitable<C> c) {
  return detail::race_impl<A, B, C>(false, std::move(a), std::move(b), std::move(c));
}

template <class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race_biased(boost::asio::awaitable<A> a,
                                                                             boost::asio::awaitable<B> b) {
  return detail::race_impl<A, B>(true, std::move(a), std::move(b));
}

template <class A, class B, class C>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>, RaceValue<C>>> race_biased(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b, boost::asio::awaitable<C> c) {
  return detail::race_impl<A, B, C>(true, std::move(a), std::move(b), std::move(c));
}

}  // namespace corvane::rt
