/*
 * Checks the board of running tasks and the progress each one reports. Begin enters an id together
 * with a cancel token and ties the entry to a TaskScope; Progress and Stop then find it by id
 * until the scope ends. The counting and timing of a Task are checked without a board, on a clock
 * set by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "webui/tasks.h"

namespace ferroglyph::webui {
namespace {

double fakeNow = 100;
double fakeClock() { return fakeNow; }

// An id has 8 to 64 characters, each an ASCII letter, digit, dash or underscore. Begin must refuse
// what validId refuses, and a refused id enters nothing.
TEST(TaskBoard, Ids) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"abcd1234", true},
      {"A-b_c-D_e", true},
      {std::string(64, 'z'), true},
      {"abc1234", false},  // 7
      {std::string(65, 'z'), false},
      {"", false},
      {"abcd 1234", false},
      {"abcd/1234", false},
      {"abcd%1234", false},
      {"abcdé1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(TaskBoard::validId(c.id), c.want);
    TaskBoard board;
    platform::CancelToken ctx;
    TaskScope scope;
    EXPECT_EQ(board.Begin(c.id, ctx, scope).has_value(), c.want);
    EXPECT_EQ(board.size(), c.want ? 1u : 0u);
  }
}

TEST(TaskBoard, LivesWhileItsScopeDoes) {
  TaskBoard board;
  platform::CancelToken ctx;
  {
    TaskScope scope;
    ASSERT_TRUE(board.Begin("task-0001", ctx, scope));
    EXPECT_TRUE(board.Progress("task-0001"));
    // An id in use is refused, and the first task stays.
    platform::CancelToken other;
    TaskScope second;
    auto st = board.Begin("task-0001", other, second);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrTaskInUse));
    EXPECT_EQ(board.size(), 1u);
    EXPECT_FALSE(board.Progress("task-0002"));
    EXPECT_FALSE(board.Stop("task-0002"));
    EXPECT_FALSE(ctx.Cancelled());
  }
  // Finished: its state is gone, and so is any way to reach its request.
  EXPECT_EQ(board.size(), 0u);
  EXPECT_FALSE(board.Progress("task-0001"));
  EXPECT_FALSE(board.Stop("task-0001"));
  // The end of a scope only forgets the task; it does not cancel the token, which is why ctx can
  // serve again below.
  EXPECT_FALSE(ctx.Cancelled());
  // The id can be used again.
  TaskScope again;
  EXPECT_TRUE(board.Begin("task-0001", ctx, again));
}

TEST(TaskBoard, StopCancelsTheRequest) {
  TaskBoard board;
  platform::CancelToken ctx, bystander;
  TaskScope scope, other;
  ASSERT_TRUE(board.Begin("stop-me-1", ctx, scope));
  ASSERT_TRUE(board.Begin("leave-me-1", bystander, other));
  EXPECT_FALSE(scope->Stopped());
  EXPECT_TRUE(board.Stop("stop-me-1"));
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(scope->Stopped());
  EXPECT_FALSE(bystander.Cancelled());
  EXPECT_FALSE(other->Stopped());
  // Stopped and still running (the handler has not returned): asked again, nothing changes.
  EXPECT_TRUE(board.Stop("stop-me-1"));
}

TEST(Task, StagesAndCounts) {
  fakeNow = 100;
  Task t(fakeClock);
  auto snap = [&] { return t.Snapshot().dump(); };
  EXPECT_EQ(snap(), R"({"stage":"starting","done":0,"total":0,"seconds":0.0})");
  fakeNow = 103;
  t.Stage(TaskStage::Encoding, 700);
  t.Add(3);
  t.Add(3);
  fakeNow = 105.5;
  // Time runs from the start of the stage: 105.5 less 103 is 2.5, not the 5.5 since the Task was
  // made. Two adds of 3 make 6.
  EXPECT_EQ(snap(), R"({"stage":"encoding","done":6,"total":700,"seconds":2.5})");
  // A new stage starts its count and its time afresh.
  t.Stage(TaskStage::Decoding);
  t.SetTotal(40);
  t.Add(1);
  fakeNow = 106.5;
  EXPECT_EQ(snap(), R"({"stage":"decoding","done":1,"total":40,"seconds":1.0})");
  t.Stage(TaskStage::Downloading);
  t.SetDone(4096);
  // No total is given to this stage, so the 40 of the one before must not carry over and 0 is
  // shown.
  EXPECT_EQ(snap(), R"({"stage":"downloading","done":4096,"total":0,"seconds":0.0})");
  EXPECT_EQ(StageName(TaskStage::Sealing), "sealing");
  EXPECT_EQ(StageName(TaskStage::Opening), "opening");
}

}  // namespace
}  // namespace ferroglyph::webui
