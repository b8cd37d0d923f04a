#pragma once
// Waiter lists under the awaitable primitives (OneShot, AsyncQueue).
#include "rt/task.h"

namespace velmora::rt {

// Waiter lists: the building block of the awaitable primitives below. A waiter
// is completed exactly once, either with a value or, when its task is
// aborted, with operation_aborted. Who completes it is decided under the
// state's mutex: whoever removes it from `waiters` (a taker handing it a value,
// or the abort) owns it and must call it, outside the mutex; the other side
// then finds it gone and leaves it alone. So a value handed to a waiter is
// never dropped by a concurrent abort: the task gets it (and the abort takes
// effect at its next await).
namespace detail {

template <class T>
struct WaitState : std::enable_shared_from_this<WaitState<T>> {
  using Complete = std::function<void(std::error_code, std::optional<T>)>;
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::list<std::pair<std::uint64_t, Complete>> waiters;

  // Caller holds mu. Removes and returns the oldest waiter, which the caller
  // must then complete.
  std::optional<Complete> take_one() {
    if (waiters.empty()) return std::nullopt;
    Complete c = std::move(waiters.front().second);
    waiters.pop_front();
    return c;
  }
  // Caller holds mu. Removes the waiter `id`; nullopt when it was taken already.
  std::optional<Complete> take(std::uint64_t id) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->first == id) {
        Complete c = std::move(it->second);
        waiters.erase(it);
        return c;
      }
    }
    return std::nullopt;
  }
};

// Starts an awaitable wait. `try_now` is called under the state's mutex: when
// it yields a value the wait completes at once, otherwise the waiter is queued
// and completed later by whoever takes it (take_one) or by an abort.
// (A plain function, not a coroutine: callers bind its result to a named
// local before awaiting it, which keeps g++ 12 clear of its coroutine
// temporaries bugs.)
template <class T, class TryNow>
Task<std::optional<T>> wait_on(std::shared_ptr<WaitState<T>> st, TryNow try_now) {
  using Sig = void(std::error_code, std::optional<T>);
  return asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(
      [st, try_now = std::move(try_now)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        using Complete = typename WaitState<T>::Complete;
        // Once the waiter is in the list, another thread may complete it and
        // resume the task, which frees this function object (and the task's
        // cancellation slot may be cleared or reused). So the slot is set up
        // before that, under the mutex, and nothing here is touched after.
        std::shared_ptr<WaitState<T>> state = st;
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        struct Holder {
          H h;
          explicit Holder(H&& x) : h(std::move(x)) {}
        };
        auto holder = std::make_shared<Holder>(std::move(handler));
        // Called once, by the side that owns the waiter. (The handler clears
        // the task's cancellation slot itself when it runs.)
        Complete finish = [holder, ex](std::error_code ec, std::optional<T> v) {
          asio::post(ex, [holder, ec, v = std::move(v)]() mutable { std::move(holder->h)(ec, std::move(v)); });
        };
        std::unique_lock lk(state->mu);
        std::optional<std::optional<T>> now = try_now();
        if (now) {
          lk.unlock();
          finish({}, std::move(*now));
          return;
        }
        std::uint64_t id = state->next_id++;
        if (slot.is_connected()) {
          std::weak_ptr<WaitState<T>> weak = state;
          slot.assign([weak, id, finish](asio::cancellation_type) {
            // Work on a local: once completed, the task may clear the slot,
            // and with it this handler, on another thread.
            Complete mine;
            if (auto s = weak.lock()) {
              std::unique_lock l2(s->mu);
              auto c = s->take(id);
              if (!c) return;  // already being handed its value
              mine = std::move(*c);
            } else {
              mine = finish;  // the state is gone: nobody else can complete the wait
            }
            mine(asio::error::operation_aborted, std::nullopt);
          });
        }
        state->waiters.emplace_back(id, std::move(finish));
        lk.unlock();
      },
      asio::use_awaitable);
}

}  // namespace detail

}  // namespace velmora::rt
