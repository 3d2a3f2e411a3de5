#include "base/chan.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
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

// Returns once at least `n` waits are registered on c. A registered wait
// sees every later change of the channel, so what the test does next reaches
// the operations that are blocked.
void waitForWaiters(ChanBase& c, size_t n) {
  while (c.Waiters() < n) std::this_thread::yield();
}

struct CopyFailed : std::runtime_error {
  CopyFailed() : std::runtime_error("copy failed") {}
};

// A value that can be copied or moved `budget` times along a chain of
// copies; the next copy or move throws, leaving the source as it was.
struct Fragile {
  Fragile(int i, int b) : id(i), budget(b) {}
  Fragile(const Fragile& o) : id(o.id), budget(spend(o)) {}
  Fragile(Fragile&& o) : id(o.id), budget(spend(o)) {}  // NOLINT: throws on purpose
  Fragile& operator=(const Fragile&) = delete;
  Fragile& operator=(Fragile&&) = delete;

  static int spend(const Fragile& o) {
    if (o.budget == 0) throw CopyFailed();
    return o.budget - 1;
  }

  int id;
  int budget;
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
  waitForWaiters(c, 1);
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
  waitForWaiters(empty, 5);
  waitForWaiters(full, 3);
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
    waitForWaiters(sig, 1);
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
    waitForWaiters(out, 1);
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
    waitForWaiters(a, 1);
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

// Receive cases over `chans`, in the general form a select takes them.
class WideSelect {
 public:
  explicit WideSelect(std::deque<Chan<int>>& chans) : outs_(chans.size()) {
    cases_.reserve(chans.size());
    for (size_t i = 0; i < chans.size(); ++i) cases_.emplace_back(&chans[i], &outs_[i]);
    for (auto& c : cases_) ptrs_.push_back(&c);
  }
  // Adds a case in the middle.
  void Insert(SelectCase* c) { ptrs_.insert(ptrs_.begin() + static_cast<ptrdiff_t>(ptrs_.size() / 2), c); }
  int Run(SelectMode mode, Clock::time_point deadline = {}) { return SelectCases(ptrs_, mode, deadline); }
  const std::optional<int>& Out(size_t i) const { return outs_[i]; }

 private:
  std::vector<std::optional<int>> outs_;
  std::vector<RecvCase<int>> cases_;
  std::vector<SelectCase*> ptrs_;
};

std::deque<Chan<int>> makeChans(size_t n) {
  std::deque<Chan<int>> chans;
  for (size_t i = 0; i < n; ++i) chans.emplace_back(1);
  return chans;
}

TEST(Select, MoreCasesThanFitWithoutAllocating) {
  constexpr size_t kN = 12;
  std::deque<Chan<int>> chans = makeChans(kN);
  WideSelect sel(chans);
  EXPECT_EQ(sel.Run(SelectMode::kDefault), kSelectDefault);
  EXPECT_EQ(sel.Run(SelectMode::kDeadline, Clock::now() - 1s), kSelectTimeout);

  // Each case wakes the blocked select when its channel becomes ready.
  for (size_t i = 0; i < kN; ++i) {
    std::thread t([&] {
      waitForWaiters(chans[i], 1);
      chans[i].Send(static_cast<int>(i));
    });
    ASSERT_EQ(sel.Run(SelectMode::kBlock), static_cast<int>(i));
    EXPECT_EQ(sel.Out(i), static_cast<int>(i));
    t.join();
    for (auto& c : chans) ASSERT_EQ(c.Waiters(), 0u);
  }

  // With every case ready, every case gets its turn.
  std::vector<int> count(kN);
  for (int run = 0; run < 1000; ++run) {
    for (size_t i = 0; i < kN; ++i) chans[i].TrySend(static_cast<int>(i));
    int k = sel.Run(SelectMode::kBlock);
    ASSERT_GE(k, 0);
    ++count[static_cast<size_t>(k)];
  }
  for (int n : count) EXPECT_GT(n, 0);
}

// An operation blocks on `c`, is woken, and then copying or moving the value
// throws. The exception must reach the caller, leave the channel as it was,
// and leave no wait registered anywhere: a dangling one would be woken, by
// the next change of the channel, through a pointer into a finished frame.
TEST(Chan, ExceptionFromAValueLeavesNoWaiterBehind) {
  using Op = std::function<void(Chan<Fragile>&, std::deque<Chan<int>>&)>;
  struct Case {
    const char* name;
    bool send;  // the operation sends (on a full channel) rather than receives
    Op op;
  };
  const Case cases[] = {
      {"Send", true,
       [](Chan<Fragile>& c, auto&) {
         const Fragile v(2, 0);
         c.Send(v);
       }},
      {"Recv", false, [](Chan<Fragile>& c, auto&) { c.Recv(); }},
      {"Select send", true,
       [](Chan<Fragile>& c, std::deque<Chan<int>>& spare) {
         Fragile v(2, 0);
         std::optional<int> x;
         Select(OnRecv(spare[0], x), OnSend(c, v));
       }},
      {"Select recv", false,
       [](Chan<Fragile>& c, std::deque<Chan<int>>& spare) {
         std::optional<Fragile> out;
         std::optional<int> x;
         Select(OnRecv(spare[0], x), OnRecv(c, out));
       }},
      {"wide Select send", true,
       [](Chan<Fragile>& c, std::deque<Chan<int>>& spare) {
         Fragile v(2, 0);
         auto sc = OnSend(c, v);
         WideSelect sel(spare);
         sel.Insert(&sc);
         sel.Run(SelectMode::kBlock);
       }},
      {"wide Select recv", false,
       [](Chan<Fragile>& c, std::deque<Chan<int>>& spare) {
         std::optional<Fragile> out;
         auto rc = OnRecv(c, out);
         WideSelect sel(spare);
         sel.Insert(&rc);
         sel.Run(SelectMode::kDeadline, Clock::now() + 60s);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chan<Fragile> c(1);
    std::deque<Chan<int>> spare = makeChans(11);
    if (tc.send) {
      ASSERT_TRUE(c.TrySend(Fragile(1, 5)));
    }
    std::thread t([&] { EXPECT_THROW(tc.op(c, spare), CopyFailed); });
    waitForWaiters(c, 1);
    if (tc.send) {
      EXPECT_EQ(c.TryRecv()->id, 1);  // room: the sender's copy throws
    } else {
      ASSERT_TRUE(c.TrySend(Fragile(3, 1)));  // taking this one out throws
    }
    t.join();
    EXPECT_EQ(c.Waiters(), 0u);
    for (auto& s : spare) EXPECT_EQ(s.Waiters(), 0u);
    // Nothing was queued by the failed send; the item the receive failed to
    // take is still there.
    EXPECT_EQ(c.Size(), tc.send ? 0u : 1u);
    c.Close();
    for (auto& s : spare) s.Close();
  }
}

TEST(ChanDeathTest, DestroyedWhileAnOperationWaits) {
  if (!RDZ_CHAN_CHECKS) {
    GTEST_SKIP() << "checked in debug and sanitizer builds only";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::function<void(Chan<int>&)> ops[] = {
      [](Chan<int>& c) { c.Recv(); },
      [](Chan<int>& c) {
        c.Send(1);
        c.Send(2);
      },
      [](Chan<int>& c) {
        Chan<int> other(1);
        std::optional<int> v;
        Select(OnRecv(other, v), OnRecv(c, v));
      },
  };
  for (const auto& op : ops) {
    EXPECT_DEATH(
        {
          auto c = std::make_unique<Chan<int>>(1);
          std::thread t([&] { op(*c); });
          waitForWaiters(*c, 1);
          c.reset();
          t.join();
        },
        "channel destroyed while operations still wait on it \\(1 registered\\)");
  }
}

}  // namespace
}  // namespace rdz::base
