#pragma once
// OneShot<T>: a value set once and awaited by any number of tasks.
#include "rt/waiters.h"

namespace velmora::rt {

// OneShot<T>: a value set once (from any thread) and awaited by any number of
// tasks; later waits see the value at once. `wait()` yields the value.
template <class T = std::monostate>
class OneShot {
 public:
  OneShot() : st_(std::make_shared<State>()) {}

  // Sets the value; false when it was already set.
  bool send(T value = T{}) const {
    std::vector<typename detail::WaitState<T>::Complete> wake;
    {
      std::lock_guard lk(st_->mu);
      if (st_->value) return false;
      st_->value = std::move(value);
      while (auto c = st_->take_one()) wake.push_back(std::move(*c));
    }
    st_->cv.notify_all();
    for (auto& c : wake) c({}, *st_->value);
    return true;
  }
  bool is_set() const {
    std::lock_guard lk(st_->mu);
    return st_->value.has_value();
  }
  std::optional<T> try_get() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  Task<T> wait() const {
    std::shared_ptr<State> st = st_;
    std::shared_ptr<detail::WaitState<T>> base = st;
    auto op = detail::wait_on<T>(base, [st]() -> std::optional<std::optional<T>> {
      if (st->value) return std::optional<T>(*st->value);
      return std::nullopt;
    });
    std::optional<T> v = co_await std::move(op);
    co_return std::move(*v);
  }
  // Blocking wait for threads outside the runtime; nullopt when `limit` passed.
  std::optional<T> wait_blocking(Duration limit) const {
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, limit, [&] { return st_->value.has_value(); });
    return st_->value;
  }

 private:
  struct State : detail::WaitState<T> {
    std::optional<T> value;
    std::condition_variable cv;
  };
  std::shared_ptr<State> st_;
};

}  // namespace velmora::rt
