#pragma once
// AsyncQueue<T>: a bounded multi-producer queue with an awaitable pop.
#include "rt/waiters.h"

namespace velmora::rt {

// AsyncQueue<T>: a bounded multi-producer queue with an awaitable pop.
// push() never blocks (false when full or closed); pop() yields nullopt once
// the queue is closed and drained.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : st_(std::make_shared<State>()) {
    st_->capacity = capacity;
  }
  bool push(T v) const {
    std::optional<typename detail::WaitState<T>::Complete> c;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return false;
      c = st_->take_one();
      if (!c) {
        if (st_->items.size() >= st_->capacity) return false;
        st_->items.push_back(std::move(v));
        return true;
      }
    }
    (*c)({}, std::move(v));
    return true;
  }
  // Pushes several items with at most one wake-up; items beyond the
  // capacity are dropped. Returns how many were taken.
  std::size_t push_many(std::vector<T>&& items) const {
    std::optional<typename detail::WaitState<T>::Complete> c;
    std::optional<T> first;
    std::size_t taken = 0;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return 0;
      std::size_t i = 0;
      if (!items.empty()) {
        c = st_->take_one();
        if (c) {
          first = std::move(items[0]);
          i = 1;
          ++taken;
        }
      }
      for (; i < items.size() && st_->items.size() < st_->capacity; ++i, ++taken) {
        st_->items.push_back(std::move(items[i]));
      }
    }
    if (c) (*c)({}, std::move(first));
    return taken;
  }
  void close() const {
    std::vector<typename detail::WaitState<T>::Complete> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
      while (auto c = st_->take_one()) wake.push_back(std::move(*c));
    }
    for (auto& c : wake) c({}, std::nullopt);
  }
  bool closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }
  std::optional<T> try_pop() const {
    std::lock_guard lk(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    T v = std::move(st_->items.front());
    st_->items.pop_front();
    return v;
  }
  Task<std::optional<T>> pop() const {
    std::shared_ptr<State> st = st_;
    std::shared_ptr<detail::WaitState<T>> base = st;
    return detail::wait_on<T>(base, [st]() -> std::optional<std::optional<T>> {
      if (!st->items.empty()) {
        T v = std::move(st->items.front());
        st->items.pop_front();
        return std::optional<T>(std::move(v));
      }
      if (st->closed) return std::optional<T>(std::nullopt);
      return std::nullopt;
    });
  }

 private:
  struct State : detail::WaitState<T> {
    std::deque<T> items;
    std::size_t capacity = 0;
    bool closed = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace velmora::rt
