#include "prof/heap.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

#include "prof/prof.h"
#include "prof/records.h"
#include "prof/stack.h"

namespace rdz::prof {
namespace heap {

constinit thread_local int64_t tBytesUntilSample __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<uint8_t> gFilter[1 << kFilterBits];

namespace {

// Set while this thread is inside the sampler: allocations and deletions
// made by the sampler's own tables pass straight through.
thread_local bool tInHook __attribute__((tls_model("initial-exec"))) = false;
thread_local bool tStarted __attribute__((tls_model("initial-exec"))) = false;

std::atomic<int64_t> gRate{kDefaultHeapSampleRate};
std::atomic<bool> gLinked{false};

struct Bucket {
  double allocObjects = 0, allocBytes = 0, freeObjects = 0, freeBytes = 0;
};
struct Live {
  Bucket* bucket;
  double weight;
  size_t size;
};
struct Tables {
  std::map<Stack, Bucket> buckets;
  std::unordered_map<const void*, Live> live;
};

constinit std::mutex gMu;
Tables* gTables = nullptr;  // created with the first sample, never freed

class InHook {
 public:
  InHook() { tInHook = true; }
  ~InHook() { tInHook = false; }
};

int64_t nextDistance(int64_t rate) {
  if (rate <= 0) return INT64_MAX / 2;
  double d = -std::log(RandomUnit()) * static_cast<double>(rate);
  return d >= 9e18 ? INT64_MAX / 2 : static_cast<int64_t>(d);
}

}  // namespace

void SampleSlow(void* p, size_t size) {
  if (tInHook) return;
  InHook in;
  const int64_t rate = gRate.load(std::memory_order_relaxed);
  // A thread's first pass only draws its first distance.
  if (tStarted && rate > 0 && p != nullptr) {
    Stack stack = CurrentStack(2);  // SampleSlow and the operator
    // An allocation of s bytes is sampled with probability 1 - e^(-s/rate);
    // each sample stands for 1/that many allocations.
    double weight = 1 / (1 - std::exp(-static_cast<double>(size) / static_cast<double>(rate)));
    std::lock_guard l(gMu);
    if (gTables == nullptr) gTables = new Tables();
    Bucket& b = gTables->buckets[std::move(stack)];
    b.allocObjects += weight;
    b.allocBytes += weight * static_cast<double>(size);
    auto [it, added] = gTables->live.emplace(p, Live{&b, weight, size});
    if (!added) {
      // A record left behind by a deletion the sampler could not see (made
      // from inside the sampler itself): that block is gone, this one
      // takes its place.
      Live& old = it->second;
      old.bucket->freeObjects += old.weight;
      old.bucket->freeBytes += old.weight * static_cast<double>(old.size);
      old = Live{&b, weight, size};
    } else {
      auto& slot = gFilter[filterSlot(p)];
      uint8_t v = slot.load(std::memory_order_relaxed);
      if (v < 255) slot.store(v + 1, std::memory_order_relaxed);
    }
  }
  tStarted = true;
  tBytesUntilSample = nextDistance(rate);
}

void FreeSlow(void* p) {
  if (tInHook) return;
  InHook in;
  std::lock_guard l(gMu);
  if (gTables == nullptr) return;
  auto it = gTables->live.find(p);
  if (it == gTables->live.end()) return;
  Live& lv = it->second;
  lv.bucket->freeObjects += lv.weight;
  lv.bucket->freeBytes += lv.weight * static_cast<double>(lv.size);
  gTables->live.erase(it);
  auto& slot = gFilter[filterSlot(p)];
  uint8_t v = slot.load(std::memory_order_relaxed);
  if (v != 255 && v > 0) slot.store(v - 1, std::memory_order_relaxed);  // a saturated count stays
}

EventTable& threadCreations() {
  static EventTable* t = new EventTable();  // lives until the process ends
  return *t;
}

void RecordThreadCreate() {
  if (tInHook) return;
  InHook in;
  threadCreations().Add(CurrentStack(2), 1, 1);
}

void MarkHooksLinked() { gLinked.store(true, std::memory_order_relaxed); }

}  // namespace heap

int64_t SetHeapSampleRate(int64_t bytes) {
  int64_t old = heap::gRate.exchange(bytes < 0 ? 0 : bytes, std::memory_order_relaxed);
  // This thread takes the new rate at once; others at their next sample.
  heap::tBytesUntilSample = heap::nextDistance(bytes);
  heap::tStarted = true;
  return old;
}
int64_t HeapSampleRate() { return heap::gRate.load(std::memory_order_relaxed); }
bool HooksLinked() { return heap::gLinked.load(std::memory_order_relaxed); }

ProfileData heapProfile() {
  ProfileData p;
  p.sampleTypes = {
      {"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  p.periodType = {"space", "bytes"};
  p.period = HeapSampleRate();
  std::map<Stack, heap::Bucket> buckets;
  {
    heap::InHook in;
    std::lock_guard l(heap::gMu);
    if (heap::gTables != nullptr) buckets = heap::gTables->buckets;
  }
  for (auto& [stack, b] : buckets) {
    p.samples.push_back(Sample{stack,
                               {std::llround(b.allocObjects), std::llround(b.allocBytes),
                                std::llround(b.allocObjects - b.freeObjects), std::llround(b.allocBytes - b.freeBytes)},
                               {}});
  }
  return p;
}

ProfileData threadCreateProfile() {
  ProfileData p;
  p.sampleTypes = {{"threadcreate", "count"}};
  p.periodType = {"threadcreate", "count"};
  p.period = 1;
  for (auto& [stack, e] : heap::threadCreations().Snapshot()) {
    p.samples.push_back(Sample{stack, {std::llround(e.first)}, {}});
  }
  return p;
}

}  // namespace rdz::prof
