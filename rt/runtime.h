#pragma once
// The asynchronous runtime: a thin wrapper over standalone Asio with C++20
// coroutines.
//
//   Runtime rt;                                  // workers = processors
//   auto h = rt.spawn(some_task());              // JoinHandle<T>
//   h.abort();                                   // cancels at the next await point
//   int v = rt.block_on(other_task());           // from a non-runtime thread
//   co_await rt::sleep(500ms);                   // inside a task
//   auto r = co_await rt::spawn_blocking([] { return slow(); });
//
// Tasks are `rt::Task<T>` (asio::awaitable<T>). Every task runs on a strand
// of its own, so its steps never run in parallel with each other, while
// different tasks use all worker threads. An exception that leaves a
// spawned task is logged and swallowed; worker and pool threads catch
// everything, so an exception never terminates the process.
//
// Abort: `JoinHandle::abort()` (any thread) cancels the task's current wait
// (timers, sockets, OneShot, AsyncQueue, ...) with asio::error::operation_aborted,
// which unwinds the coroutine; waits that cannot be cancelled (spawn_blocking)
// finish first and the next await throws.
//
// Pitfall: a coroutine lambda must not capture what it uses (the lambda
// object is gone once it has returned its Task); pass it as parameters:
//   rt.spawn([](std::shared_ptr<Mesh> m) -> Task<void> { ... }(mesh));
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using TcpSocket = asio::ip::tcp::socket;
using TcpAcceptor = asio::ip::tcp::acceptor;
using TcpEndpoint = asio::ip::tcp::endpoint;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
// Logs an exception that left a task or a thread body (never rethrows).
void report_exception(const char* where, std::exception_ptr e) noexcept;
bool is_abort(std::exception_ptr e) noexcept;
class BlockingPool;
BlockingPool* pool_of(const Executor& ex);
void pool_submit(BlockingPool* pool, std::function<void()> job);
// Keeps the io_context of a Runtime's executor alive while held (null for an
// io_context that no Runtime owns).
std::shared_ptr<void> context_keepalive(const Executor& ex);
}  // namespace detail

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// JoinHandle<T>: the handle of a spawned task.
template <class T>
class JoinHandle {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  struct State {
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    // The task's outcome: its value, or nullopt when it was aborted or failed.
    OneShot<std::optional<Value>> done;
    explicit State(asio::strand<Executor> s) : strand(std::move(s)) {}
  };

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

  // Cancels the task at its next await point. Any thread; idempotent.
  void abort() const {
    if (!st_) return;
    auto st = st_;
    asio::dispatch(st->strand, [st] { st->signal.emit(asio::cancellation_type::all); });
  }
  bool is_finished() const { return !st_ || st_->done.is_set(); }
  // Waits for the task; nullopt when it was aborted or ended with an exception.
  Task<std::optional<Value>> join() const {
    if (!st_) co_return std::nullopt;
    co_return co_await st_->done.wait();
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<State> st_;
};

// Spawns `task` on `ex` (a strand of its own).
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  using Handle = JoinHandle<T>;
  auto st = std::make_shared<typename Handle::State>(asio::make_strand(ex));
  auto wrapped = [](std::shared_ptr<typename Handle::State> st, Task<T> t) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        st->done.send(std::monostate{});
      } else {
        st->done.send(co_await std::move(t));
      }
    } catch (...) {
      auto e = std::current_exception();
      if (!detail::is_abort(e)) detail::report_exception("task", e);
      st->done.send(std::nullopt);
    }
  };
  asio::co_spawn(st->strand, wrapped(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  return Handle(st);
}

// Waits `d` (an abortable await point).
Task<void> sleep(Duration d);

// Runs `fn` on the blocking pool of the runtime that runs the calling task and
// yields its result. An exception from `fn` is rethrown in the task.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Out = std::shared_ptr<std::pair<std::optional<V>, std::exception_ptr>>;
  auto ex = co_await asio::this_coro::executor;
  auto* pool = detail::pool_of(ex);
  auto result = std::make_shared<OneShot<Out>>();
  // The job may still be handing over its result (posting to the task's
  // strand) and releasing what `fn` holds when the task has already resumed,
  // finished and its Runtime is gone: it keeps the io_context alive until it
  // has let go of everything. Members go in reverse order, `keep` last.
  struct Job {
    std::shared_ptr<void> keep;
    F fn;
    std::shared_ptr<OneShot<Out>> result;
    void operator()() {
      auto out = std::make_shared<std::pair<std::optional<V>, std::exception_ptr>>();
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out->first = std::monostate{};
        } else {
          out->first = fn();
        }
      } catch (...) {
        out->second = std::current_exception();
      }
      result->send(out);
    }
  };
  detail::pool_submit(pool, Job{detail::context_keepalive(ex), std::move(fn), result});
  auto out = co_await result->wait();
  if (out->second) std::rethrow_exception(out->second);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->first);
}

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

// ---------------------------------------------------------------------------
// Runtime: a multi-thread io_context (one worker per processor unless told
// otherwise) with timers and sockets, plus a blocking pool that grows up to
// `max_blocking` threads (idle threads leave after 10 s).
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned max_blocking = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  Executor executor() { return io_->get_executor(); }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return rt::spawn(executor(), std::move(task));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends.
  // Must not be called from a worker thread of this runtime. An exception
  // from the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::promise<V> p;
    auto f = p.get_future();
    // The runner returns nothing, so T needs no default constructor.
    auto runner = [](Task<T> t, std::promise<V>& out) -> Task<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          out.set_value(V{});
        } else {
          out.set_value(co_await std::move(t));
        }
      } catch (...) {
        out.set_exception(std::current_exception());
      }
    };
    // On a strand of its own like a spawned task, so the branches of a
    // timeout() in it never run (and cancel each other) in parallel.
    asio::co_spawn(asio::make_strand(*io_), runner(std::move(task), p), asio::detached);
    if constexpr (std::is_void_v<T>) {
      f.get();
    } else {
      return f.get();
    }
  }

  // Stops the workers and waits up to `limit` for them; threads still busy
  // after that are left to end on their own. Idempotent; the destructor
  // calls it with 5 s.
  void shutdown(std::chrono::milliseconds limit);
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  detail::BlockingPool& blocking_pool() { return *pool_; }

 private:
  // Shared with the worker threads, which may outlive a shutdown limit.
  std::shared_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<detail::BlockingPool> pool_;
  std::shared_ptr<std::atomic<int>> running_;
  bool stopped_ = false;
};

namespace detail {
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  explicit BlockingPool(unsigned max_threads);
  ~BlockingPool();
  void submit(std::function<void()> job);
  unsigned threads() const;
  void stop();

 private:
  void worker();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  unsigned max_ = 0;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};
}  // namespace detail

}  // namespace velmora::rt
