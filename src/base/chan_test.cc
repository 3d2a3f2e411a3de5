#include "base/chan.h"

#include <thread>

#include <gtest/gtest.h>

namespace rdz::base {
namespace {

TEST(Chan, FifoThenClosedAndDrained) {
  Chan<int> c(3);
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.Send(2));
  c.Close();
  EXPECT_FALSE(c.Send(3));
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), std::nullopt);
}

TEST(Select, ReceivesFromWhicheverIsReady) {
  Chan<int> a(1), b(1);
  std::thread t([&] { b.Send(7); });
  std::optional<int> va, vb;
  int i = Select(OnRecv(a, va), OnRecv(b, vb));
  t.join();
  EXPECT_EQ(i, 1);
  EXPECT_EQ(vb, 7);
}

}  // namespace
}  // namespace rdz::base
