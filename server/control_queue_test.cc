#include "server/control_queue.h"

#include <gtest/gtest.h>

namespace tolvek::server {
namespace {

using P = ControlQueue::Pushed;

TEST(ControlQueue, SignalsFillHalfTheBudgetOthersTheRest) {
  constexpr size_t kCost = 1000 - ControlQueue::kEntryCost;  // each message costs 1000 bytes
  ControlQueue q(4000);
  struct Step {
    bool droppable;
    P want;
    size_t bytesAfter;
  } steps[] = {
      {true, P::kQueued, 1000},  {true, P::kQueued, 2000},
      {true, P::kDropped, 2000},    // signals stop at half
      {false, P::kQueued, 3000}, {false, P::kQueued, 4000},
      {false, P::kOverflow, 4000},  // a message that must arrive has no room
      {true, P::kDropped, 4000},
  };
  int i = 0;
  for (const auto& st : steps) {
    EXPECT_EQ(q.Push(std::string(kCost, 'x'), st.droppable), st.want) << "step " << i;
    EXPECT_EQ(q.Bytes(), st.bytesAfter) << "step " << i;
    i++;
  }
  // Writing frees the room again, in order.
  auto first = q.Pop();
  EXPECT_EQ(first.json.size(), kCost);
  EXPECT_EQ(q.Bytes(), 3000u);
  EXPECT_EQ(q.Push("{}", false, true), P::kQueued);
  for (int n = 0; n < 3; n++) EXPECT_FALSE(q.Pop().last);
  EXPECT_TRUE(q.Pop().last);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Bytes(), 0u);
}

}  // namespace
}  // namespace tolvek::server
