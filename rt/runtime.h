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
#include "rt/async_queue.h"
#include "rt/one_shot.h"
#include "rt/race.h"
#include "rt/spawn.h"
#include "rt/task.h"

namespace velmora::rt {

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
