#include "base/chan.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rdz::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts `n` threads running f(i) and joins them on destruction.
class Threads {
 public:
  template <class F>
  Threads(int n, F f) {
    for (int i = 0; i < n; ++i) ts_.emplace_back(f, i);
  }
  ~Threads() { Join(); }
  void Join() {
    for (auto& t : ts_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread> ts_;
};

TEST(Chan, FifoThenClosedAndDrained) {
  Chan<int> c(3);
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.Send(2));
  EXPECT_TRUE(c.Send(3));
  EXPECT_EQ(c.Size(), 3u);
  c.Close();
  c.Close();  // harmless
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(c.Send(4));
  EXPECT_FALSE(c.TrySend(4));
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.TryRecv(), 2);
  EXPECT_EQ(c.Recv(), 3);
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(Chan, TryOperationsNeverWaitAndLeaveTheValueAlone) {
  Chan<std::unique_ptr<int>> c(1);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2);
  EXPECT_TRUE(c.TrySend(std::move(a)));
  EXPECT_FALSE(c.TrySend(std::move(b)));
  ASSERT_NE(b, nullptr);  // not moved from: the caller still owns it
  EXPECT_EQ(**c.TryRecv(), 1);
  EXPECT_TRUE(c.TrySend(std::move(b)));
  EXPECT_EQ(b, nullptr);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(c.Recv(), 2);
}

TEST(Chan, CloseWakesEveryWaiter) {
  Chan<int> empty(1), full(1);
  ASSERT_TRUE(full.Send(0));
  std::atomic<int> recvDone{0}, sendFailed{0};
  Threads receivers(3, [&](int) {
    EXPECT_EQ(empty.Recv(), std::nullopt);
    ++recvDone;
  });
  Threads senders(3, [&](int i) {
    if (!full.Send(i)) ++sendFailed;
  });
  Threads selectors(2, [&](int) {
    std::optional<int> v;
    EXPECT_EQ(Select(OnRecv(empty, v)), 0);
    EXPECT_EQ(v, std::nullopt);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recvDone.load(), 0);
  empty.Close();
  full.Close();
  receivers.Join();
  senders.Join();
  selectors.Join();
  EXPECT_EQ(recvDone.load(), 3);
  EXPECT_EQ(sendFailed.load(), 3);
  EXPECT_EQ(full.Recv(), 0);  // what was queued before Close is kept
  EXPECT_EQ(full.Recv(), std::nullopt);
}

TEST(Chan, CapacityZeroIsASignal) {
  Chan<int> sig(0);
  EXPECT_FALSE(sig.TrySend(1));
  EXPECT_FALSE(sig.Send(1));  // never waits, never delivers
  std::optional<int> v;
  EXPECT_EQ(TrySelect(OnRecv(sig, v)), kSelectDefault);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    sig.Close();
  });
  EXPECT_EQ(sig.Recv(), std::nullopt);
  t.join();
  EXPECT_EQ(TrySelect(OnRecv(sig, v)), 0);
}

TEST(Chan, ManyProducersAndConsumersDeliverEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 20000;
  Chan<int> c(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  {
    Threads consumers(kConsumers, [&](int) {
      while (auto v = c.Recv()) seen[static_cast<size_t>(*v)]++;
    });
    Threads producers(kProducers, [&](int p) {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        // Mix waiting and non-waiting sends.
        if (i % 3 != 0 || !c.TrySend(v)) {
          ASSERT_TRUE(c.Send(v));
        }
      }
    });
    producers.Join();
    c.Close();
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(Chan, ItemsFromOneProducerKeepTheirOrder) {
  Chan<int> c(4);
  std::thread p([&] {
    for (int i = 0; i < 10000; ++i) c.Send(i);
    c.Close();
  });
  int want = 0;
  while (auto v = c.Recv()) {
    ASSERT_EQ(*v, want++);
  }
  p.join();
  EXPECT_EQ(want, 10000);
}

TEST(Select, ReceivesFromWhicheverIsReady) {
  Chan<int> a(1), b(1);
  std::thread t([&] { b.Send(7); });
  std::optional<int> va, vb;
  int i = Select(OnRecv(a, va), OnRecv(b, vb));
  t.join();
  EXPECT_EQ(i, 1);
  EXPECT_EQ(vb, 7);
  EXPECT_EQ(va, std::nullopt);
}

TEST(Select, SendCases) {
  Chan<std::string> out(1), in(1);
  ASSERT_TRUE(out.Send("queued"));
  std::string value = "payload";
  bool sent = false;
  std::optional<std::string> got;

  // Nothing ready: the send case does not take the value.
  EXPECT_EQ(TrySelect(OnSend(out, value, &sent), OnRecv(in, got)), kSelectDefault);
  EXPECT_EQ(value, "payload");

  // Room appears: the send fires.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(out.Recv(), "queued");
  });
  EXPECT_EQ(Select(OnRecv(in, got), OnSend(out, value, &sent)), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(out.Recv(), "payload");

  // A send case on a closed channel fires with sent == false.
  out.Close();
  std::string other = "x";
  EXPECT_EQ(Select(OnSend(out, other, &sent)), 0);
  EXPECT_FALSE(sent);
  EXPECT_EQ(other, "x");
}

TEST(Select, NullChannelsAreNeverReady) {
  Chan<int> b(1);
  Chan<int>* none = nullptr;
  std::optional<int> v;
  int x = 1;
  EXPECT_EQ(TrySelect(OnRecv(none, v), OnSend(none, x)), kSelectDefault);
  ASSERT_TRUE(b.Send(3));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Select(OnRecv(none, v), OnRecv(b, v)), 1);
    EXPECT_EQ(v, 3);
    b.Send(3);
  }
}

TEST(Select, PicksFairlyAmongReadyCases) {
  constexpr int kRuns = 4000;
  Chan<int> a(1), b(1), c(1);
  int count[3] = {0, 0, 0};
  for (int i = 0; i < kRuns; ++i) {
    a.TrySend(0);
    b.TrySend(1);
    c.TrySend(2);
    std::optional<int> va, vb, vc;
    int k = Select(OnRecv(a, va), OnRecv(b, vb), OnRecv(c, vc));
    ASSERT_GE(k, 0);
    ++count[k];
  }
  // Each third should get about a third; the bounds are loose on purpose.
  for (int k : count) {
    EXPECT_GT(k, kRuns / 5);
    EXPECT_LT(k, kRuns / 2);
  }
}

TEST(Select, Deadlines) {
  Chan<int> a(1);
  std::optional<int> v;

  auto start = Clock::now();
  EXPECT_EQ(SelectUntil(start + 50ms, OnRecv(a, v)), kSelectTimeout);
  EXPECT_GE(Clock::now() - start, 50ms);

  // A deadline in the past still lets a ready case win.
  a.Send(1);
  EXPECT_EQ(SelectUntil(Clock::now() - 1s, OnRecv(a, v)), 0);
  EXPECT_EQ(SelectUntil(Clock::now() - 1s, OnRecv(a, v)), kSelectTimeout);

  // An item that arrives before a distant deadline is taken at once.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    a.Send(2);
  });
  EXPECT_EQ(SelectUntil(Clock::now() + 60s, OnRecv(a, v)), 0);
  EXPECT_EQ(v, 2);
  t.join();
}

TEST(Select, ConsumerOverSeveralChannelsGetsEverythingUntilAllClose) {
  // The dispatcher's pattern: select over inputs, drop each input once it
  // is seen closed, stop when none is left.
  constexpr int kPer = 20000;
  Chan<int> a(4), b(2);
  std::thread pa([&] {
    for (int i = 0; i < kPer; ++i) a.Send(i);
    a.Close();
  });
  std::thread pb([&] {
    for (int i = 0; i < kPer; ++i) b.Send(kPer + i);
    b.Close();
  });
  std::vector<int> seen(2 * kPer);
  Chan<int>* ca = &a;
  Chan<int>* cb = &b;
  int lastA = -1, lastB = kPer - 1;
  while (ca != nullptr || cb != nullptr) {
    std::optional<int> va, vb;
    switch (Select(OnRecv(ca, va), OnRecv(cb, vb))) {
      case 0:
        if (!va) {
          ca = nullptr;
          break;
        }
        ASSERT_EQ(*va, lastA + 1);
        lastA = *va;
        seen[static_cast<size_t>(*va)]++;
        break;
      case 1:
        if (!vb) {
          cb = nullptr;
          break;
        }
        ASSERT_EQ(*vb, lastB + 1);
        lastB = *vb;
        seen[static_cast<size_t>(*vb)]++;
        break;
      default:
        FAIL();
    }
  }
  pa.join();
  pb.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(Select, ManySelectingConsumersAndSelectingProducers) {
  constexpr int kProducers = 3, kConsumers = 3, kPer = 10000;
  Chan<int> c(2), spare(1);
  std::vector<std::atomic<int>> seen(kProducers * kPer);
  {
    Threads consumers(kConsumers, [&](int) {
      for (;;) {
        std::optional<int> v, unused;
        int k = SelectUntil(Clock::now() + 10s, OnRecv(c, v), OnRecv(spare, unused));
        ASSERT_EQ(k, 0);
        if (!v) return;
        seen[static_cast<size_t>(*v)]++;
      }
    });
    Threads producers(kProducers, [&](int p) {
      for (int i = 0; i < kPer; ++i) {
        int v = p * kPer + i;
        bool sent = false;
        ASSERT_EQ(Select(OnSend(c, v, &sent)), 0);
        ASSERT_TRUE(sent);
      }
    });
    producers.Join();
    c.Close();
  }
  for (auto& n : seen) ASSERT_EQ(n.load(), 1);
}

}  // namespace
}  // namespace rdz::base
