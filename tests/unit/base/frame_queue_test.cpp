#include "base/frame_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/latch.h"

namespace ferroglyph {
namespace {

TEST(FrameQueue, HandsOverInOrderThenEndsWhenClosed) {
  FrameQueue q(2);
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) q.Put(FrameItem{GreyFrame(i + 1, 1), std::nullopt});
    q.Put(FrameItem{std::nullopt, Errorf("render failed")});
    q.Close();
  });
  for (int i = 0; i < 5; ++i) {
    auto it = q.Take();
    ASSERT_TRUE(it && it->img);
    EXPECT_EQ(it->img->Width, i + 1);
  }
  auto last = q.Take();
  ASSERT_TRUE(last && last->err);
  EXPECT_EQ(last->err->Message(), "render failed");
  EXPECT_FALSE(q.Take());
  producer.join();
}

// Abandoning releases both sides: a producer waiting on a full queue, and a consumer waiting on
// an empty one that is never closed.
TEST(FrameQueue, AbandonReleasesAWaitingProducerAndConsumer) {
  FrameQueue full(2);
  int accepted = 0;
  std::thread blocked([&] {
    while (full.Put(FrameItem{GreyFrame(1, 1), std::nullopt})) ++accepted;
  });
  ASSERT_TRUE(full.Take());
  full.Abandon();
  blocked.join();  // would hang if the producer were not released
  EXPECT_LE(accepted, 3);
  EXPECT_FALSE(full.Take());

  // The consumer is running before the queue is abandoned; whether its Take is already waiting
  // or comes just after, it must end with nothing.
  FrameQueue empty(2);
  std::optional<FrameItem> got = FrameItem{};
  Latch started(1);
  std::thread waiting([&] {
    started.count_down();
    got = empty.Take();
  });
  started.wait();
  empty.Abandon();
  waiting.join();  // would hang if the consumer were not released
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace ferroglyph
