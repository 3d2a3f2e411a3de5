/*
 * Checks the profilers end to end: a test runs a small workload in a function that is kept out of
 * line, writes the profile, reads it back through protoc and sums the samples whose stacks name
 * that function. The encoder is tested first, on hand-made data. Rates and records belong to the
 * whole process, so tests that change a rate set it back to zero or the default, and look for
 * their own function rather than at totals. The heap and thread-creation tests need the linked
 * hooks.
 */
#include "prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/contention.h"
#include "prof/cpu.h"
#include "prof/profile.h"
#include "prof/stack.h"
#include "testkit/chan_testing.h"
#include "testkit/profile_testing.h"

namespace rdz::prof {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testkit::DecodedProfile;

// Problems are reported with EXPECT and ADD_FAILURE, since the ASSERT macros return without a
// value and cannot be used in a function that returns one. The caller then goes on with an empty
// profile, so it must check that a list has entries before indexing it.
DecodedProfile decode(const Result<std::string>& gz) {
#if defined(RDZ_PROTOC)
  EXPECT_TRUE(gz.has_value()) << (gz ? "" : gz.error().message());
  if (!gz) return {};
  auto p = testkit::DecodeProfile(RDZ_PROTOC, RDZ_PROFILE_PROTO_DIR, *gz);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : DecodedProfile{};
#else
  (void)gz;
  ADD_FAILURE() << "protoc or profile.proto not found at configure time";
  return {};
#endif
}

// A function the profiles below must name.
[[gnu::noinline]] std::vector<uintptr_t> stackOfKnownFunction() {
  uintptr_t pcs[kMaxFrames];
  InitStackCapture();
  int n = CaptureStack(pcs, kMaxFrames);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return std::vector<uintptr_t>(pcs, pcs + n);
}

TEST(ProfileEncode, ProtocReadsWhatWeWrite) {
  ProfileData p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = {"cpu", "nanoseconds"};
  p.period = 10'000'000;
  p.timeNanos = 1'700'000'000'000'000'000;
  p.durationNanos = 30'000'000'000;
  std::vector<uintptr_t> stack = stackOfKnownFunction();
  ASSERT_GE(stack.size(), 2u);
  // The values agree with the period: 3 samples of 10 ms make 30,000,000 ns. The second sample has
  // neither stack nor labels, to cover the empty case.
  p.samples.push_back(Sample{stack, {3, 30'000'000}, {{"thread", "worker"}}});
  p.samples.push_back(Sample{{}, {1, 300}, {}});

  DecodedProfile d = decode(EncodeGzip(p));
  ASSERT_FALSE(d.strings.empty());
  // The profile.proto format requires the first string table entry to be empty.
  EXPECT_EQ(d.strings[0], "");
  EXPECT_THAT(d.sampleTypes, ElementsAre(Pair("samples", "count"), Pair("cpu", "nanoseconds")));
  EXPECT_EQ(d.periodType, std::make_pair(std::string("cpu"), std::string("nanoseconds")));
  EXPECT_EQ(d.period, 10'000'000);
  EXPECT_EQ(d.timeNanos, p.timeNanos);
  EXPECT_EQ(d.durationNanos, p.durationNanos);
  ASSERT_EQ(d.samples.size(), 2u);
  EXPECT_EQ(d.samples[0].values, (std::vector<int64_t>{3, 30'000'000}));
  EXPECT_EQ(d.samples[0].labels.at("thread"), "worker");
  // Every captured address must come back as one location, none merged or dropped.
  EXPECT_EQ(d.samples[0].locations.size(), stack.size());
  EXPECT_TRUE(d.samples[1].locations.empty());
  // Demangled, with file and line from the debug information.
  ASSERT_FALSE(d.samples[0].functions.empty());
  EXPECT_EQ(d.samples[0].functions[0], "rdz::prof::(anonymous namespace)::stackOfKnownFunction()");
  auto& line = d.locations.at(d.samples[0].locations[0]).at(0);
  EXPECT_THAT(line.file, ::testing::EndsWith("prof_test.cc"));
  EXPECT_GT(line.line, 0);
  // The executable is the first mapping, with its build id.
  ASSERT_FALSE(d.mappings.empty());
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  EXPECT_EQ(d.mappings[0].file, std::string(exe, static_cast<size_t>(n)));
  EXPECT_EQ(d.mappings[0].buildId.size(), 40u);  // a 20-byte GNU build id in hex
  // A mapping covers start up to but not including limit, hence the different comparisons.
  EXPECT_LE(d.mappings[0].start, stack[0]);
  EXPECT_GT(d.mappings[0].limit, stack[0]);
}

// CPU time of the process, for a loop that must use a known amount of it.
int64_t cpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
}

// Spins until the process has used cpuBudget more nanoseconds of CPU time, so a loaded machine
// makes it take longer but not yield fewer samples. The volatile variable keeps the loop from
// being optimized away, and the 10,000 steps between clock reads keep most of the time in this
// function.
[[gnu::noinline]] uint64_t busySpin(int64_t cpuBudget) {
  volatile uint64_t x = 1;
  int64_t end = cpuNanos() + cpuBudget;
  while (cpuNanos() < end) {
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ull + 1;
  }
  return x;
}

// Does nothing; its address is what the test recognizes after Stop.
void onPriorProf(int) {}

TEST(CpuProfile, SamplesTheBusyFunctionAndRestoresTheSignal) {
  struct sigaction prior {};
  prior.sa_handler = onPriorProf;
  sigemptyset(&prior.sa_mask);
  struct sigaction saved;
  // Installed before Start so that Stop has a distinctive handler to put back; saved keeps the
  // disposition the test itself must restore.
  ASSERT_EQ(sigaction(SIGPROF, &prior, &saved), 0);

  ASSERT_EQ(StartCpuProfile(), OkStatus());
  // The refused second Start must also leave the running profile intact, which the sample counts
  // below confirm.
  Status again = StartCpuProfile();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again->message(), "cpu profiling already in use");
  busySpin(400'000'000);  // 0.4 s of CPU: about 40 samples
  Result<std::string> gz = StopCpuProfile();
  EXPECT_FALSE(StopCpuProfile().has_value());

  struct sigaction now;
  // One call both reads the handler Stop left and reinstates the one from before the test.
  sigaction(SIGPROF, &saved, &now);
  EXPECT_EQ(now.sa_handler, onPriorProf);
  itimerval timer;
  getitimer(ITIMER_PROF, &timer);
  // A timer still running at 100 Hz would show its 10 ms interval here as 10,000 microseconds.
  EXPECT_EQ(timer.it_interval.tv_usec, 0);
  EXPECT_EQ(timer.it_value.tv_usec, 0);

  DecodedProfile d = decode(gz);
  EXPECT_THAT(d.sampleTypes, ElementsAre(Pair("samples", "count"), Pair("cpu", "nanoseconds")));
  EXPECT_EQ(d.period, kCpuPeriodNanos);
  EXPECT_GT(d.durationNanos, 0);
  // Sum takes a list of sample pointers, so this lambda, called on the spot, gathers pointers to
  // all samples in d.
  int64_t all = d.Sum(
      [&] {
        std::vector<const DecodedProfile::Sample*> v;
        for (auto& s : d.samples) v.push_back(&s);
        return v;
      }(),
      "samples");
  // The share is tested in integers as at least 70%: with 40 samples in all, 28 must be in
  // busySpin (280 >= 280).
  int64_t busy = d.Sum(d.WithFunction("busySpin"), "samples");
  // Half of the roughly 40 expected, which leaves room for late or lost signals.
  EXPECT_GE(all, 20);
  // The loop is nearly all the process did meanwhile.
  EXPECT_GE(busy * 10, all * 7) << busy << " of " << all;
  EXPECT_EQ(d.Sum(d.WithFunction("busySpin"), "cpu"), busy * kCpuPeriodNanos);
}

// The test thread waits on a channel in a function the block profile must
// name.
[[gnu::noinline]] void waitOnChannel(Chan<int>& ch) {
  auto v = ch.Recv();
  asm volatile("" ::: "memory");
  (void)v;
}

TEST(BlockProfile, RecordsAThreadBlockedOnAChannel) {
  // At a rate of 10 ns, any wait of 10 ns or longer is recorded with probability 1.
  SetBlockProfileRate(kBlockProfilingRate);
  Chan<int> ch(1);
  std::thread waiter([&] { waitOnChannel(ch); });
  // The value is sent only once the other thread is waiting; sent earlier, Recv could return
  // without blocking and leave nothing to record.
  testkit::WaitForWaiters(ch);
  ch.Send(1);
  waiter.join();
  SetBlockProfileRate(0);

  DecodedProfile d = decode(WriteProfile("block"));
  EXPECT_THAT(d.sampleTypes, ElementsAre(Pair("contentions", "count"), Pair("delay", "nanoseconds")));
  auto blocked = d.WithFunction("waitOnChannel");
  ASSERT_FALSE(blocked.empty());
  EXPECT_GE(d.Sum(blocked, "contentions"), 1);
  EXPECT_GT(d.Sum(blocked, "delay"), 0);
}

// The state letter of a thread ('S' while it sleeps in the kernel).
char threadState(pid_t tid) {
  // The line reads "id (name) state ...", and the name may itself hold spaces or parentheses.
  // Searching for the last ')' and skipping two characters finds the state: "7 (a) b) S 1" gives
  // 'S'. An unreadable or short file gives '?'.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

[[gnu::noinline]] void contendOnMutex(base::Mutex& mu, std::atomic<pid_t>& tid) {
  // Published before lock(), as this thread cannot report anything once it blocks. The kernel's
  // thread id is needed because /proc names threads by it.
  tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  mu.lock();
  mu.unlock();
  asm volatile("" ::: "memory");
}

TEST(MutexProfile, RecordsContentionOnTheProjectMutex) {
  // A fraction of 1 records every contention, which is what allows an exact count below.
  SetMutexProfileFraction(1);
  base::Mutex mu;
  // Taken before the other thread exists, so that its lock() has to wait.
  mu.lock();
  std::atomic<pid_t> tid{0};
  std::thread other([&] { contendOnMutex(mu, tid); });
  // Released once the other thread sleeps in the kernel waiting for it.
  while (tid.load() == 0 || threadState(tid.load()) != 'S') std::this_thread::yield();
  mu.unlock();
  other.join();
  SetMutexProfileFraction(0);

  DecodedProfile d = decode(WriteProfile("mutex"));
  EXPECT_THAT(d.sampleTypes, ElementsAre(Pair("contentions", "count"), Pair("delay", "nanoseconds")));
  auto contended = d.WithFunction("contendOnMutex");
  ASSERT_FALSE(contended.empty());
  EXPECT_EQ(d.Sum(contended, "contentions"), 1);
  EXPECT_GT(d.Sum(contended, "delay"), 0);
}

[[gnu::noinline]] void parkedThread(Chan<int>& ch) {
  // Set before blocking, so the name is in place when the profile is taken. Linux limits thread
  // names to 15 characters.
  pthread_setname_np(pthread_self(), "prof-parked");
  auto v = ch.Recv();
  asm volatile("" ::: "memory");
  (void)v;
}

TEST(TasksProfile, ShowsEveryThreadWithItsName) {
  Chan<int> ch(1);
  std::thread parked([&] { parkedThread(ch); });
  testkit::WaitForWaiters(ch);
  DecodedProfile d = decode(WriteProfile("tasks"));
  // The profile shows current stacks, so the thread is released only after it has been written;
  // Close ends the Recv and lets join return.
  ch.Close();
  parked.join();

  EXPECT_THAT(d.sampleTypes, ElementsAre(Pair("threads", "count")));
  auto found = d.WithFunction("parkedThread");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->labels.at("thread"), "prof-parked");
  EXPECT_EQ(found[0]->values, std::vector<int64_t>{1});
  // The collecting thread is there too.
  EXPECT_FALSE(d.WithFunction("TasksProfile_ShowsEveryThreadWithItsName").empty());
}

#if defined(RDZ_PROF_HOOKS)

// Only the large blocks are allocated here (the vector has its room).
[[gnu::noinline]] void allocateLarge(std::vector<std::unique_ptr<char[]>>& v, int n, size_t size) {
  for (int i = 0; i < n; ++i) v.emplace_back(new char[size]);
  asm volatile("" ::: "memory");
}

TEST(HeapProfile, ShowsALargeAllocationSiteInUseAndThenFreed) {
  ASSERT_TRUE(HooksLinked());
  int64_t before = SetHeapSampleRate(kHeapProfilingSampleRate);
  // Holds only if every earlier change of the rate in this process was undone.
  EXPECT_EQ(before, kDefaultHeapSampleRate);
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(16);
  allocateLarge(blocks, 16, 1 << 20);

  DecodedProfile d = decode(WriteProfile("heap"));
  EXPECT_THAT(d.sampleTypes, ElementsAre(Pair("alloc_objects", "count"), Pair("alloc_space", "bytes"),
                                         Pair("inuse_objects", "count"), Pair("inuse_space", "bytes")));
  EXPECT_EQ(d.period, kHeapProfilingSampleRate);
  auto site = d.WithFunction("allocateLarge");
  ASSERT_FALSE(site.empty());
  // Allocations this much larger than the rate are all sampled, weight ~1.
  EXPECT_EQ(d.Sum(site, "inuse_space"), 16 << 20);
  // Size over rate is 1048576 / 4096 = 256, and 1 / (1 - e^-256) is exactly 1 in a double, so
  // these sums can be compared for equality.
  EXPECT_EQ(d.Sum(site, "inuse_objects"), 16);
  EXPECT_EQ(d.Sum(site, "alloc_space"), 16 << 20);

  // Each delete[] finds its record by address and adds to the freed counters; the allocated totals
  // are not reduced, so only the in-use figures fall to 0.
  blocks.clear();
  d = decode(WriteProfile("heap"));
  site = d.WithFunction("allocateLarge");
  EXPECT_EQ(d.Sum(site, "inuse_space"), 0);
  EXPECT_EQ(d.Sum(site, "alloc_space"), 16 << 20);
  SetHeapSampleRate(before);
}

[[gnu::noinline]] void smallPieces(std::vector<std::unique_ptr<char[]>>& v) {
  for (int i = 0; i < (1 << 20); ++i) v.emplace_back(new char[64]);
  asm volatile("" ::: "memory");
}

TEST(HeapProfile, ScalesSmallAllocationsUpToTheirTotal) {
  SetHeapSampleRate(kHeapProfilingSampleRate);
  // 64 MiB in 64-byte pieces: about one in 64 is sampled.
  std::vector<std::unique_ptr<char[]>> v;
  // Growing the vector inside smallPieces would charge its buffers to that function and spoil the
  // total.
  v.reserve(1 << 20);
  smallPieces(v);
  // Written while v still holds the pieces, since they must count as in use.
  DecodedProfile d = decode(WriteProfile("heap"));
  SetHeapSampleRate(kDefaultHeapSampleRate);
  int64_t inuse = d.Sum(d.WithFunction("smallPieces"), "inuse_space");
  // About 16,000 pieces are sampled, each standing for about 64.5, so the estimate's random error
  // is near 1% and the 10% margin is wide.
  EXPECT_NEAR(static_cast<double>(inuse), 64 << 20, 0.1 * (64 << 20));
}

[[gnu::noinline]] std::thread startThreadHere() {
  std::thread t([] {});
  asm volatile("" ::: "memory");
  return t;
}

TEST(ThreadCreateProfile, ShowsWhereThreadsStarted) {
  // The returned thread must be joined, as destroying a joinable std::thread ends the process.
  startThreadHere().join();
  DecodedProfile d = decode(WriteProfile("threadcreate"));
  EXPECT_THAT(d.sampleTypes, ElementsAre(Pair("threadcreate", "count")));
  auto site = d.WithFunction("startThreadHere");
  // Thread-creation records last as long as the process, so one more call of startThreadHere
  // anywhere would make this 2.
  EXPECT_EQ(d.Sum(site, "threadcreate"), 1);
}

#endif  // RDZ_PROF_HOOKS

}  // namespace
}  // namespace rdz::prof
