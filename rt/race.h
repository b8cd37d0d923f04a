#pragma once
// Racing a task against a time limit or a stop signal.
#include "rt/one_shot.h"

namespace velmora::rt {

namespace detail {

// What a task of T yields when raced against something else: T, or
// std::monostate for void.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// `t`'s result in an optional: the awaitable operators that race two tasks
// need default-constructible results.
template <class T>
Task<std::optional<RaceValue<T>>> as_optional(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return RaceValue<T>{};
  } else {
    co_return co_await std::move(t);
  }
}

}  // namespace detail

// Runs `task` but gives up after `limit`; nullopt on time-out (the task is
// then cancelled).
template <class T>
Task<std::optional<detail::RaceValue<T>>> timeout(Duration limit, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto both = detail::as_optional(std::move(task)) || timer.async_wait(asio::use_awaitable);
  auto r = co_await std::move(both);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Runs `task` until it ends or `stop` is set, whichever comes first; nullopt
// when `stop` came first (the task is then cancelled). A `stop` set before
// the call ends it at once.
template <class T, class S>
Task<std::optional<detail::RaceValue<T>>> unless(OneShot<S> stop, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.is_set()) co_return std::nullopt;
  auto stopped = [](OneShot<S> s) -> Task<void> { co_await s.wait(); };
  auto both = detail::as_optional(std::move(task)) || stopped(stop);
  auto r = co_await std::move(both);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace velmora::rt
