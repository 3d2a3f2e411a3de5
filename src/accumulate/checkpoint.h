// Checkpoints of the accumulator's state, taken while the accumulate task
// runs, so that a process that ends without its exit save (killed, out of
// memory, power lost) restarts from a state seconds old instead of an empty
// one.
//
// The task serialises the state (Aggregator::SaveRecord, a copy of the
// state in one flat buffer, the only part that holds the task) and hands the
// record over; one background thread compresses it and writes it to the
// state file with WriteFileAtomically, in the format of the exit save, so
// the start loads a checkpoint like any saved state. An empty record stands
// for an empty accumulator: the file is removed instead, so that no older
// state outlives the series it held.
//
// A periodic checkpoint offered while another is still being written is
// skipped and counted; a checkpoint that must be written (the one after a
// snapshot) is queued behind it and announced on Done() once finished.
// A failed write is counted, added to a shared failure count and logged as
// a warning the first time its kind of failure (create, write, sync, rename,
// ...) occurs since the last success.
//
// Threading: Offer, NoteSkipped, Submit and the destructor are for the one
// task that owns the writer; Busy, WaitIdle and Counts may be called from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/chan.h"

namespace rdz::accumulate {

class CheckpointWriter {
 public:
  struct Counts {
    uint64_t written = 0;
    uint64_t failed = 0;
    uint64_t skipped = 0;  // offered while another was being written
  };

  // Writes to `path`, compressing at gzip `level`; every failed write is
  // also added to *failures when that is not null (it must outlive the
  // writer).
  CheckpointWriter(std::string path, int level, std::atomic<uint64_t>* failures);
  // Finishes every checkpoint handed over, then stops the thread.
  ~CheckpointWriter();
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;

  // A periodic checkpoint: taken unless one is still being written or
  // queued, in which case it is counted as skipped and false returned.
  bool Offer(std::string record);
  // Counts a periodic checkpoint that its caller skipped, seeing Busy().
  void NoteSkipped();
  // A checkpoint that must be written: queued behind any other. Returns its
  // number, which Done() receives once it has been written or has failed.
  uint64_t Submit(std::string record);
  Chan<uint64_t>& Done() { return done_; }

  // Whether a checkpoint is being written or waits to be.
  bool Busy();
  // Waits until no checkpoint is being written or waits to be.
  void WaitIdle();
  Counts counts();

 private:
  struct Job {
    std::string record;
    uint64_t number = 0;  // 0: nobody waits for it
  };
  void run();
  // Compresses and writes one record; false on failure (logged, counted).
  bool write(const std::string& record);

  const std::string path_;
  const int level_;
  std::atomic<uint64_t>* const failures_;

  std::mutex mu_;
  std::condition_variable wake_;  // a job or the stop
  std::condition_variable idle_;
  std::deque<Job> queue_;
  bool writing_ = false;
  bool stop_ = false;
  uint64_t lastNumber_ = 0;
  Counts counts_;

  std::set<std::string> warned_;  // failure kinds logged since the last success; writer thread only
  Chan<uint64_t> done_{16};
  std::thread thread_;
};

}  // namespace rdz::accumulate
