#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/queue.h"
#include "support/task_runner.h"

using namespace std::chrono_literals;
using navo::Queue;
using navo::QueueStatus;
using navo::TaskRunner;

TEST(QueueTest, UnbufferedPutWaitsForTaker) {
  Queue<int> q;
  TaskRunner runner(200ms);
  std::atomic<bool> put_done{false};
  runner.Run([&] {
    EXPECT_TRUE(q.Put(7));
    put_done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(put_done.load()) << "an unbuffered put must wait for a taker";
  EXPECT_EQ(q.Take(), 7);
  for (int i = 0; i < 100 && !put_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(put_done.load());
}

TEST(QueueTest, TimedAndNonBlockingOperations) {
  Queue<int> q;
  EXPECT_FALSE(q.TryPut(1)) << "no taker waiting";
  EXPECT_EQ(q.PutFor(1, 30ms), QueueStatus::kTimeout);
  std::optional<int> out;
  EXPECT_EQ(q.TakeFor(30ms, out), QueueStatus::kTimeout);
  EXPECT_FALSE(q.TryTake().has_value()) << "a timed-out put must not leave its value behind";

  Queue<int> buffered(2);
  EXPECT_TRUE(buffered.TryPut(1));
  EXPECT_TRUE(buffered.Put(2));
  EXPECT_FALSE(buffered.TryPut(3)) << "buffer full";
  EXPECT_EQ(buffered.PutFor(3, 20ms), QueueStatus::kTimeout);
  EXPECT_EQ(buffered.Take(), 1);
  EXPECT_EQ(buffered.Take(), 2);
}

TEST(QueueTest, TryPutSucceedsWhenTakerWaits) {
  Queue<int> q;
  TaskRunner runner(200ms);
  std::atomic<int> got{-1};
  runner.Run([&] { got = q.Take().value_or(-2); });
  bool sent = false;
  for (int i = 0; i < 200 && !sent; ++i) {
    sent = q.TryPut(5);
    if (!sent) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sent);
  for (int i = 0; i < 200 && got == -1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got.load(), 5);
}

TEST(QueueTest, CloseWakesEveryWaiterAndDrainsBuffer) {
  Queue<int> q;
  TaskRunner runner(200ms);
  std::atomic<int> woke{0};
  std::atomic<bool> put_result{true};
  for (int i = 0; i < 3; ++i) {
    runner.Run([&] {
      if (!q.Take().has_value()) ++woke;
    });
  }
  Queue<int> q2;
  runner.Run([&] { put_result = q2.Put(1); });
  std::this_thread::sleep_for(50ms);
  q.Close();
  q2.Close();
  for (int i = 0; i < 200 && (woke < 3 || put_result); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woke.load(), 3);
  EXPECT_FALSE(put_result.load()) << "a pending hand-over fails on close";
  EXPECT_FALSE(q.Put(1));
  std::optional<int> out;
  EXPECT_EQ(q.TakeFor(10ms, out), QueueStatus::kClosed);

  Queue<int> b(3);
  ASSERT_TRUE(b.Put(1));
  ASSERT_TRUE(b.Put(2));
  b.Close();
  EXPECT_EQ(b.Take(), 1) << "buffered values are still delivered after close";
  EXPECT_EQ(b.Take(), 2);
  EXPECT_FALSE(b.Take().has_value());
}

TEST(QueueTest, ManyProducersConsumersLoseNothing) {
  Queue<int> q;
  TaskRunner runner(200ms);
  constexpr int kPerProducer = 500;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  for (int p = 0; p < 4; ++p) {
    runner.Run([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Put(i));
    });
  }
  for (int c = 0; c < 3; ++c) {
    runner.Run([&] {
      while (auto v = q.Take()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int i = 0; i < 1000 && count < 4 * kPerProducer; ++i) std::this_thread::sleep_for(5ms);
  q.Close();
  EXPECT_EQ(count.load(), 4 * kPerProducer);
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(TaskRunnerTest, GrowsWhenEveryThreadIsBlockedAndReusesIdleThreads) {
  TaskRunner runner(2s);
  Queue<int> q;
  // The taker blocks first; the putter must still get a thread of its own.
  std::atomic<int> got{0};
  runner.Run([&] { got = q.Take().value_or(-1); });
  runner.Run([&] { q.Put(42); });
  for (int i = 0; i < 200 && got == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got.load(), 42);
  for (int i = 0; i < 200 && runner.IdleThreads() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(runner.IdleThreads(), 2u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) runner.Run([&] { ++ran; });
  for (int i = 0; i < 200 && ran < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(runner.Threads(), 2u) << "idle threads are reused instead of growing";
}

TEST(TaskRunnerTest, IdleThreadsLeaveAndExceptionsDoNotKillTheRunner) {
  TaskRunner runner(50ms);
  std::atomic<int> ran{0};
  runner.Run([] { throw std::runtime_error("boom"); });
  runner.Run([&] { ++ran; });
  for (int i = 0; i < 200 && ran < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 1);
  for (int i = 0; i < 200 && runner.Threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runner.Threads(), 0u);
  runner.Run([&] { ++ran; });
  for (int i = 0; i < 200 && ran < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 2);
}
