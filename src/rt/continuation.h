// A completion token adaptor that marks an operation's completion as the
// continuation of what started it:
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, rt::as_continuation(asio::as_tuple(asio::use_awaitable)));
//
// Asio queues an ordinary completion for any thread of the io_context and
// wakes an idle one for it, so a coroutine that reads and writes one
// connection on a runtime of several threads bounces between them, paying
// a wake-up (futex or epoll interrupt) and a cache migration per
// operation. A continuation stays queued on the thread that completed it.
// Only for operations whose completion just resumes the awaiting
// coroutine.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace corvane::rt {

template <class Token>
struct as_continuation_t {
  Token token;
};

template <class Token>
as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

namespace detail {

template <class Handler>
struct continuation_handler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// Found by Asio's argument-dependent lookup.
template <class Handler>
bool asio_handler_is_continuation(continuation_handler<Handler>*) {
  return true;
}

}  // namespace detail
}  // namespace corvane::rt

namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, corvane::rt::detail::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const corvane::rt::detail::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const corvane::rt::detail::continuation_handler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

template <class Token, class... Signatures>
struct async_result<corvane::rt::as_continuation_t<Token>, Signatures...> {
  using return_type = typename async_result<Token, Signatures...>::return_type;

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    Token inner = std::forward<RawToken>(token).token;
    return async_initiate<Token, Signatures...>(
        [initiation = std::forward<Initiation>(initiation)](auto&& handler, auto&&... inner) mutable {
          using Handler = std::decay_t<decltype(handler)>;
          std::move(initiation)(
              corvane::rt::detail::continuation_handler<Handler>{std::forward<decltype(handler)>(handler)},
              std::forward<decltype(inner)>(inner)...);
        },
        inner, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio
