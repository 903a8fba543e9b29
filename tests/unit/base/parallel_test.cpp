#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/latch.h"

namespace ferroglyph {
namespace {

// Every index runs exactly once, under a worker below the threads (and the tasks) it may use,
// and never two at once under the same worker.
TEST(RunParallel, RunsEveryIndexOnceUnderDistinctWorkers) {
  struct Case {
    size_t count, threads;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {7, 1}, {5, 64}, {100, 3}, {1000, 8}};
  for (const auto& c : cases) {
    const size_t workers = std::max<size_t>(1, std::min(c.count, c.threads));
    auto runs = std::make_unique<std::atomic<int>[]>(c.count + 1);
    auto busy = std::make_unique<std::atomic<bool>[]>(workers);
    std::atomic<int> badWorker{0}, overlap{0};
    RunParallel(c.count, c.threads, [&](size_t i, size_t w) {
      if (w >= workers) {
        ++badWorker;
        return;
      }
      if (busy[w].exchange(true)) ++overlap;
      ++runs[i];
      busy[w] = false;
    });
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << c.count << ", " << c.threads;
    }
    EXPECT_EQ(badWorker.load(), 0) << c.count << " tasks, " << c.threads << " threads";
    EXPECT_EQ(overlap.load(), 0) << c.count << " tasks, " << c.threads << " threads";
  }
}

// With one thread the calling thread runs every task, in order, as worker 0.
TEST(RunParallel, OneThreadRunsEverythingOnTheCallerInOrder) {
  const auto caller = std::this_thread::get_id();
  std::vector<size_t> order;
  bool elsewhere = false;
  RunParallel(6, 1, [&](size_t i, size_t w) {
    if (std::this_thread::get_id() != caller || w != 0) elsewhere = true;
    order.push_back(i);
  });
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
}

// The first exception stops the handing out of tasks and comes out of the call.
TEST(RunParallel, ForwardsTheFirstExceptionAndStops) {
  std::vector<size_t> ran;
  try {
    RunParallel(8, 1, [&](size_t i, size_t) {
      ran.push_back(i);
      if (i == 3 || i == 5) throw std::runtime_error("task " + std::to_string(i));
    });
    ADD_FAILURE() << "no exception came out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 3");
  }
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2, 3}));
}

// An exception thrown on a helper thread comes out on the calling thread.
TEST(RunParallel, ForwardsAnExceptionFromAHelperThread) {
  const auto caller = std::this_thread::get_id();
  Latch both(2);  // the two tasks run at once, so on two threads
  try {
    RunParallel(2, 2, [&](size_t, size_t) {
      both.arrive_and_wait();
      if (std::this_thread::get_id() != caller) throw std::length_error("helper");
    });
    ADD_FAILURE() << "no exception came out";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "helper");
  }
}

// The exception comes out only once the tasks still running on other threads have ended.
TEST(RunParallel, ThrowsOnlyOnceEveryThreadHasStopped) {
  const auto caller = std::this_thread::get_id();
  Latch both(2);
  std::atomic<bool> thrown{false}, helperDone{false};
  try {
    RunParallel(2, 2, [&](size_t, size_t) {
      both.arrive_and_wait();
      if (std::this_thread::get_id() == caller) {
        thrown = true;
        throw std::runtime_error("caller");
      }
      while (!thrown) std::this_thread::yield();
      for (int k = 0; k < 10000; ++k) std::this_thread::yield();  // still busy after the throw
      helperDone = true;
    });
    ADD_FAILURE() << "no exception came out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "caller");
  }
  EXPECT_TRUE(helperDone.load());
}

}  // namespace
}  // namespace ferroglyph
