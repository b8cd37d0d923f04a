/*
 * Runs an io_context on a set of worker threads, and blocking jobs on a separate pool whose
 * threads start on demand. The Runtime constructor registers a service on the context that leads
 * from an executor back to that pool; pool_of falls back to a process-wide pool for contexts
 * without one. shutdown stops the context and waits up to a limit, and the destructor then stops
 * the pool. Threads share ownership of what they use, so they may outlive the Runtime.
 */
#include "rt/runtime.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/system_error.hpp>

#include "rt/log.h"

namespace velmora::rt {

namespace detail {

// The outer catch swallows whatever logging itself throws, since an exception leaving a noexcept
// function would end the process.
void report_exception(const char* where, std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      VLOG_ERROR("velmora::rt", "исключение в {}: {}", where, ex.what());
    } catch (...) {
      VLOG_ERROR("velmora::rt", "исключение в {}", where);
    }
  } catch (...) {
  }
}

bool is_abort(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

namespace {

// Links an io_context to the blocking pool of the Runtime that owns it.
class PoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
  std::shared_ptr<BlockingPool> pool;
  // Weak because the context owns this service; a shared_ptr would form a cycle and neither would
  // be freed.
  std::weak_ptr<asio::io_context> context;  // the owning Runtime's
};

std::shared_ptr<BlockingPool> fallback_pool() {
  static auto* p = new std::shared_ptr<BlockingPool>(std::make_shared<BlockingPool>(512));
  return *p;
}

}  // namespace

BlockingPool* pool_of(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Asked first because use_service would create the service on a context that has none.
  if (asio::has_service<PoolService>(ctx)) {
    auto& svc = asio::use_service<PoolService>(ctx);
    if (svc.pool) return svc.pool.get();
  }
  return fallback_pool().get();
}

void pool_submit(BlockingPool* pool, std::function<void()> job) { pool->submit(std::move(job)); }

std::shared_ptr<void> context_keepalive(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<PoolService>(ctx)) return nullptr;
  return asio::use_service<PoolService>(ctx).context.lock();
}

BlockingPool::BlockingPool(unsigned max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { stop(); }

// Returns without waiting for the threads. A worker looks at jobs_ before stopping_, so it still
// drains the queue before it leaves.
void BlockingPool::stop() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  cv_.notify_all();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_ && !stopping_) {
    ++threads_;
    try {
      // Each pool thread keeps the pool alive until it leaves.
      std::thread([self = shared_from_this()] { self->worker(); }).detach();
    } catch (...) {
      --threads_;
    }
  }
}

void BlockingPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        report_exception("blocking pool", std::current_exception());
      }
      // Destroys the job's captures while the mutex is free; a destructor that called submit under
      // the lock would deadlock.
      job = nullptr;
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    // On timeout wait_for returns the predicate's value, so a job that arrives just as the 10
    // seconds run out is still taken. Otherwise the idle thread leaves.
    bool woke = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
}

}  // namespace detail

Task<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Runtime::Runtime(unsigned workers, unsigned max_blocking)
    : io_(std::make_shared<asio::io_context>()),
      pool_(std::make_shared<detail::BlockingPool>(max_blocking)),
      running_(std::make_shared<std::atomic<int>>(0)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  auto& svc = asio::use_service<detail::PoolService>(*io_);
  svc.pool = pool_;
  svc.context = io_;
  // Keeps run() from returning while no work is pending; shutdown drops it.
  work_.emplace(io_->get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    // Counted before the thread starts, so shutdown can't read 0 while a worker is still starting
    // up.
    running_->fetch_add(1);
    threads_.emplace_back([io = io_, running = running_] {
      for (;;) {
        try {
          // An exception from a handler leaves run(), so the loop reports it and enters again; a
          // normal return ends the worker.
          io->run();
          break;
        } catch (...) {
          detail::report_exception("рабочий поток", std::current_exception());
        }
      }
      running->fetch_sub(1);
    });
  }
}

void Runtime::shutdown(std::chrono::milliseconds limit) {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_->stop();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : threads_) {
    // At 0 every worker has left its loop, so join returns promptly. Past the deadline the threads
    // are detached instead, and live on with their own references to the context and counter.
    if (running_->load() == 0) {
      t.join();
    } else {
      t.detach();
    }
  }
}

Runtime::~Runtime() {
  shutdown(std::chrono::seconds(5));
  pool_->stop();
}

}  // namespace velmora::rt
