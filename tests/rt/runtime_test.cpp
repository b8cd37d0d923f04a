#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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

}  // namespace
