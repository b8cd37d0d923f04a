#pragma once
// Spawned tasks and their handles, sleeping, and the blocking pool's
// awaitable entry.
#include "rt/one_shot.h"

namespace velmora::rt {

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

}  // namespace velmora::rt
