#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using velmora::rt::AsyncQueue;
using velmora::rt::OneShot;
using velmora::rt::Runtime;
using velmora::rt::Task;

namespace {

Task<int> add_later(int a, int b) {
  co_await velmora::rt::sleep(5ms);
  co_return a + b;
}

TEST(Runtime, SpawnJoinAndBlockOn) {
  Runtime rt(4);
  auto h = rt.spawn(add_later(2, 3));
  auto v = rt.block_on(h.join());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 5);
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(rt.block_on(add_later(1, 1)), 2);
}

// Abort ends a task at whatever it waits on: a timer, a one-shot signal or a
// queue; the code after the wait never runs.
TEST(Runtime, AbortCancelsEveryKindOfWait) {
  Runtime rt(2);
  std::atomic<int> passed{0};
  OneShot<int> never;
  AsyncQueue<int> empty(4);
  // (Coroutine lambdas take what they use as parameters: captures would
  // dangle once the temporary lambda is gone.)
  auto a = rt.spawn([](std::atomic<int>& passed) -> Task<void> {
    co_await velmora::rt::sleep(1h);
    ++passed;
  }(passed));
  auto b = rt.spawn([](std::atomic<int>& passed, OneShot<int> never) -> Task<void> {
    co_await never.wait();
    ++passed;
  }(passed, never));
  auto c = rt.spawn([](std::atomic<int>& passed, AsyncQueue<int> empty) -> Task<void> {
    co_await empty.pop();
    ++passed;
  }(passed, empty));
  std::this_thread::sleep_for(20ms);
  a.abort();
  b.abort();
  c.abort();
  c.abort();  // idempotent
  EXPECT_FALSE(rt.block_on(a.join()).has_value());
  EXPECT_FALSE(rt.block_on(b.join()).has_value());
  EXPECT_FALSE(rt.block_on(c.join()).has_value());
  EXPECT_EQ(passed.load(), 0);
  // The primitives still work for other waiters after an aborted wait.
  never.send(7);
  EXPECT_EQ(rt.block_on(never.wait()), 7);
  EXPECT_TRUE(empty.push(1));
  EXPECT_EQ(rt.block_on(empty.pop()), std::optional<int>(1));
}

TEST(Runtime, ExceptionInTaskIsContained) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> Task<int> {
    co_await velmora::rt::sleep(1ms);
    throw std::runtime_error("boom");
  }());
  EXPECT_FALSE(rt.block_on(h.join()).has_value());
  EXPECT_EQ(rt.block_on(add_later(3, 4)), 7);  // the runtime still runs
}

// 64 jobs that only finish together prove the pool grows past the worker
// count; an exception thrown by a job reaches the awaiting task.
TEST(Runtime, BlockingPoolGrowsAndPropagatesErrors) {
  Runtime rt(2, 512);
  std::atomic<int> arrived{0};
  std::vector<velmora::rt::JoinHandle<int>> hs;
  for (int i = 0; i < 64; ++i) {
    hs.push_back(rt.spawn([](std::atomic<int>& arrived, int i) -> Task<int> {
      co_return co_await velmora::rt::spawn_blocking([&arrived, i] {
        ++arrived;
        while (arrived.load() < 64) std::this_thread::sleep_for(1ms);
        return i;
      });
    }(arrived, i)));
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(rt.block_on(hs[i].join()), std::optional<int>(i));
  EXPECT_GE(rt.blocking_pool().threads(), 64u);

  auto r = rt.block_on([]() -> Task<std::string> {
    try {
      co_await velmora::rt::spawn_blocking([]() -> int { throw std::runtime_error("bad"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "none";
  }());
  EXPECT_EQ(r, "bad");
}

// A blocking job may still be letting go of what it holds (here a strand of
// the runtime, released slowly) after its task has finished and the Runtime
// has been destroyed: the runtime's io_context must outlive it.
TEST(Runtime, BlockingJobOutlivesItsRuntime) {
  struct SlowRelease {
    explicit SlowRelease(const velmora::rt::Executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<velmora::rt::Executor> strand;
    std::promise<void> released;
    ~SlowRelease() {
      std::this_thread::sleep_for(300ms);
      {
        auto gone = std::move(strand);  // touches the strand service of the io_context
      }
      released.set_value();
    }
  };
  std::future<void> released;
  {
    Runtime rt(2);
    auto held = std::make_shared<SlowRelease>(rt.executor());
    released = held->released.get_future();
    int v = rt.block_on([](std::shared_ptr<SlowRelease> h) -> Task<int> {
      co_return co_await velmora::rt::spawn_blocking([h = std::move(h)] { return 7; });
    }(std::move(held)));
    EXPECT_EQ(v, 7);
  }
  EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
}

TEST(Runtime, QueueAcrossThreadsAndClose) {
  Runtime rt(4);
  AsyncQueue<int> q(100000);
  std::thread producer([&] {
    for (int i = 0; i < 20000; ++i) {
      while (!q.push(i)) std::this_thread::yield();
    }
    q.close();
  });
  long long sum = 0;
  int count = rt.block_on([](AsyncQueue<int> q, long long& sum) -> Task<int> {
    int n = 0;
    int expect = 0;
    while (auto v = co_await q.pop()) {
      EXPECT_EQ(*v, expect++);  // in order
      sum += *v;
      ++n;
    }
    co_return n;
  }(q, sum));
  producer.join();
  EXPECT_EQ(count, 20000);
  EXPECT_EQ(sum, 20000LL * 19999 / 2);
  EXPECT_FALSE(q.push(1));  // closed

  AsyncQueue<int> small(2);
  EXPECT_TRUE(small.push(1));
  EXPECT_TRUE(small.push(2));
  EXPECT_FALSE(small.push(3));  // full: refused, never blocks
}

TEST(Runtime, TimeoutAndOneShot) {
  Runtime rt(2);
  OneShot<int> sig;
  auto r = rt.block_on(velmora::rt::timeout(20ms, sig.wait()));
  EXPECT_FALSE(r.has_value());
  auto r2 = rt.block_on(velmora::rt::timeout(5s, add_later(1, 2)));
  EXPECT_EQ(r2, std::optional<int>(3));
  std::thread t([&] { sig.send(9); });
  EXPECT_EQ(sig.wait_blocking(5s), std::optional<int>(9));
  t.join();
  EXPECT_FALSE(sig.send(10));  // first value stays
  EXPECT_EQ(rt.block_on(sig.wait()), 9);
}

// `unless`: the task's value when it ends first; nullopt at once when the
// stop is set before or while it runs (the task is then cancelled).
TEST(Runtime, UnlessStopped) {
  Runtime rt(2);
  OneShot<> stop;
  EXPECT_EQ(rt.block_on(velmora::rt::unless(stop, add_later(1, 2))), std::optional<int>(3));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.send();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.block_on(velmora::rt::unless(stop, velmora::rt::sleep(30s))).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  t.join();
  EXPECT_FALSE(rt.block_on(velmora::rt::unless(stop, add_later(1, 2))).has_value());
}

// Pops until the queue closes (or the task is aborted), counting each item it
// receives; the count happens before the next await, so an item handed over
// just before an abort is still counted.
Task<void> count_pops(AsyncQueue<int> q, std::shared_ptr<std::vector<std::atomic<int>>> seen) {
  while (auto v = co_await q.pop()) (*seen)[*v]++;
}

// Producers push from their own threads while waiting poppers are aborted and
// replaced: a push that picks a waiter at the moment it is aborted must still
// land somewhere. Every item ends up popped exactly once.
TEST(Runtime, AbortRacingPushLosesNoItem) {
  Runtime rt(4);
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 10000;
  constexpr int kItems = kProducers * kPerProducer;
  constexpr int kPoppers = 6;
  AsyncQueue<int> q(kItems);
  auto seen = std::make_shared<std::vector<std::atomic<int>>>(kItems);
  std::vector<velmora::rt::JoinHandle<void>> poppers;
  for (int i = 0; i < kPoppers; ++i) poppers.push_back(rt.spawn(count_pops(q, seen)));

  std::atomic<int> producers_left{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_TRUE(q.push(p * kPerProducer + i));
        // Let the queue run dry so that most pushes go straight to a waiter.
        auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      --producers_left;
    });
  }
  std::mt19937 rng(7);
  std::vector<velmora::rt::JoinHandle<void>> aborted;
  while (producers_left.load() > 0) {
    auto& h = poppers[rng() % kPoppers];
    h.abort();
    aborted.push_back(h);
    h = rt.spawn(count_pops(q, seen));
    if (aborted.size() % 16 == 0) std::this_thread::yield();
  }
  for (auto& t : producers) t.join();
  q.close();  // the surviving poppers drain what is left, then end
  for (auto& h : poppers) rt.block_on(h.join());
  for (auto& h : aborted) rt.block_on(h.join());

  EXPECT_GT(aborted.size(), 0u);
  EXPECT_EQ(q.size(), 0u);
  int lost = 0, twice = 0;
  for (int i = 0; i < kItems; ++i) {
    int n = (*seen)[i].load();
    if (n == 0) ++lost;
    if (n > 1) ++twice;
  }
  EXPECT_EQ(lost, 0) << "items never popped";
  EXPECT_EQ(twice, 0) << "items popped more than once";
}

// A task on a plain (non-strand) executor with a cancellation slot waits
// while another thread completes the wait at once: the task may resume on a
// third thread and free its frame while the wait is still being set up. Also
// races aborts against send on many waiters of one signal: every waiter that
// was not aborted sees the value.
TEST(Runtime, WaitCompletedFromOtherThreadsWhileStarting) {
  constexpr int kRounds = 2000;
  // (The signals outlive the runtime, hence the tasks that use their slots.)
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  Runtime rt(4);
  std::atomic<int> got{0};
  for (int r = 0; r < kRounds; ++r) {
    OneShot<int> sig;
    AsyncQueue<int> q(1);
    auto& signal = signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    auto waiter = [](OneShot<int> sig, AsyncQueue<int> q, std::atomic<int>& got) -> Task<void> {
      if (co_await sig.wait() == 1) ++got;
      if (co_await q.pop() == std::optional<int>(2)) ++got;
    };
    asio::co_spawn(rt.executor(), waiter(sig, q, got),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
    sig.send(1);
    while (!q.push(2)) std::this_thread::yield();
    // One round at a time, so that each starts with the task's first wait.
    while (got.load() < 2 * (r + 1)) std::this_thread::yield();
  }
  EXPECT_EQ(got.load(), 2 * kRounds);

  for (int r = 0; r < 200; ++r) {
    OneShot<int> sig;
    std::vector<velmora::rt::JoinHandle<int>> hs;
    for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn([](OneShot<int> s) -> Task<int> { co_return co_await s.wait(); }(sig)));
    std::thread sender([sig] { sig.send(5); });
    for (int i = 0; i < 8; i += 2) hs[i].abort();
    sender.join();
    for (int i = 0; i < 8; ++i) {
      auto v = rt.block_on(hs[i].join());
      if (i % 2 == 1) {
        EXPECT_EQ(v, std::optional<int>(5));
      } else if (v) {
        EXPECT_EQ(*v, 5);  // an abort that came too late lets the value through
      }
    }
  }
}

}  // namespace
