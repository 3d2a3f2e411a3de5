// Checkpoints of the accumulator's state, taken while the accumulate task
// runs, so that a process that ends without its exit save (killed, out of
// memory, power lost) restarts from a state seconds old instead of an empty
// one.
//
// The task builds a checkpoint with a CheckpointBuilder, in slices between
// which it goes on taking observations: each slice serialises about a
// megabyte of series (Aggregator::ContinueRecord) and compresses it into a
// gzip member, so a state of any size never holds up intake for long, and
// the uncompressed state never exists whole. The finished gzip stream goes
// to the CheckpointWriter, whose thread writes it to the state file with
// WriteFileAtomically; the decompressed stream is the record of the exit
// save, so the start loads a checkpoint like any saved state. An empty
// stream stands for an empty accumulator: the file is removed instead, so
// that no older state outlives the series it held.
//
// A periodic checkpoint offered while another is still being written is
// skipped and counted; a checkpoint that must be written (the one after a
// snapshot) is queued behind it and announced on Done() once finished.
// A failed write is counted, added to a shared failure count and logged as
// a warning the first time its kind of failure (create, write, sync, rename,
// ...) occurs since the last success.
//
// Threading: a CheckpointBuilder belongs to the task that owns the
// aggregator. Offer, NoteSkipped, Submit and the destructor of the writer
// are for that task too; Busy, WaitIdle and Counts may be called from any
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

#include "accumulate/aggregator.h"
#include "base/chan.h"

namespace rdz::accumulate {

class CheckpointBuilder {
 public:
  // Raw bytes serialised and compressed by one slice, and the size of the
  // gzip members (all but the first, which holds the header, and the
  // last, which takes the rest and is never smaller than the others: a
  // reader sizes its output for each member by the last one's). Every gzip
  // reader takes the members as one stream; compressing pieces that fit in
  // the caches is faster, and costs little in size.
  static constexpr size_t kSliceBytes = size_t{1} << 20;

  // Compresses with the fast gzip compressor at `level`
  // (base::GzipAppendFast); `sliceBytes` (tests) replaces kSliceBytes.
  explicit CheckpointBuilder(int level, size_t sliceBytes = kSliceBytes);

  // Starts a checkpoint of `aggr` (abandoning one in progress). An empty
  // accumulator gives an empty checkpoint, done at once.
  void Begin(Aggregator& aggr);
  // Builds one slice. kDone: Take() holds the checkpoint; kAbandoned: a
  // snapshot or load made the one in progress useless, or none was begun.
  // On error the checkpoint is abandoned.
  Result<Aggregator::RecordStep> Step(Aggregator& aggr);
  // Whether a checkpoint was begun and is neither done nor abandoned.
  bool Active() const { return active_; }
  // The gzip stream of the checkpoint just done (empty for an empty
  // accumulator), leaving the builder empty.
  std::string Take();

 private:
  // Compresses raw_ from consumed_ on, up to `n` bytes, into one member.
  Status compress(size_t n);

  const int level_;
  const size_t sliceBytes_;
  bool active_ = false;
  bool done_ = false;
  std::string raw_;  // serialised, from consumed_ on not yet compressed
  size_t consumed_ = 0;
  std::string members_;  // the gzip members after the header's
};

class CheckpointWriter {
 public:
  struct Counts {
    uint64_t written = 0;
    uint64_t failed = 0;
    uint64_t skipped = 0;  // offered while another was being written
  };

  // Writes to `path`; every failed write is also added to *failures when
  // that is not null (it must outlive the writer).
  CheckpointWriter(std::string path, std::atomic<uint64_t>* failures);
  // Finishes every checkpoint handed over, then stops the thread.
  ~CheckpointWriter();
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;

  // A periodic checkpoint (a gzip stream of CheckpointBuilder): taken
  // unless one is still being written or queued, in which case it is
  // counted as skipped and false returned.
  bool Offer(std::string gzipped);
  // Counts a periodic checkpoint that its caller skipped, seeing Busy().
  void NoteSkipped();
  // A checkpoint that must be written: queued behind any other. Returns its
  // number, which Done() receives once it has been written or has failed.
  uint64_t Submit(std::string gzipped);
  Chan<uint64_t>& Done() { return done_; }

  // Whether a checkpoint is being written or waits to be.
  bool Busy();
  // Waits until no checkpoint is being written or waits to be.
  void WaitIdle();
  Counts counts();

 private:
  struct Job {
    std::string gzipped;
    uint64_t number = 0;  // 0: nobody waits for it
  };
  void run();
  // Writes one checkpoint; false on failure (logged, counted).
  bool write(const std::string& gzipped);

  const std::string path_;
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
