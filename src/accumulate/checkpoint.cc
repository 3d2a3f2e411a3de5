/*
 * Turns an Aggregator's state into a gzip stream in slices and writes finished streams to disk on
 * a separate thread. After Begin, Step is called until it stops returning kMore, Take moves the
 * stream out, and Offer or Submit queues it for the writer. An empty stream stands for no state
 * and makes the writer remove the file. The mutex guards the queue, the busy flag and the counts,
 * and is released during file work.
 */
#include "accumulate/checkpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "accumulate/aggregator.h"
#include "accumulate/state_file.h"
#include "base/gzip.h"
#include "log/log.h"

namespace rdz::accumulate {

CheckpointBuilder::CheckpointBuilder(int level, size_t sliceBytes) : level_(level), sliceBytes_(sliceBytes) {}

void CheckpointBuilder::Begin(Aggregator& aggr) {
  raw_.clear();
  consumed_ = 0;
  members_.clear();
  done_ = false;
  active_ = !aggr.Series().empty();
  if (active_) {
    aggr.BeginRecord();
  } else {
    // Nothing to keep: the writer removes the file, so that an older state
    // cannot bring back minutes delivered since.
    aggr.AbandonRecord();
    done_ = true;
  }
}

// Appends the next n bytes of raw_ to members_ as one gzip member. consumed_ marks how far raw_
// has been compressed and moves only on success.
Status CheckpointBuilder::compress(size_t n) {
  if (Status s = base::GzipAppendFast(std::string_view(raw_).substr(consumed_, n), level_, members_); !s.ok()) {
    return s;
  }
  consumed_ += n;
  return OkStatus();
}

Result<Aggregator::RecordStep> CheckpointBuilder::Step(Aggregator& aggr) {
  using Step = Aggregator::RecordStep;
  // After completion this keeps answering kDone until Take; after Take, a failure or an abandoned
  // record it answers kAbandoned.
  if (!active_) return done_ ? Step::kDone : Step::kAbandoned;
  auto step = aggr.ContinueRecord(raw_, sliceBytes_);
  Status err = step ? OkStatus() : Status(step.error());
  if (err.ok() && *step == Step::kAbandoned) {
    active_ = false;
    return Step::kAbandoned;
  }
  // Whole members while more than two members' worth waits: the rest
  // goes into the last member once the record is done.
  while (err.ok() && raw_.size() - consumed_ >= 2 * sliceBytes_) err = compress(sliceBytes_);
  if (err.ok() && *step == Step::kDone) {
    // With slices of 100 bytes and 250 waiting, the loop above compresses 100 and this call the
    // other 150.
    err = compress(raw_.size() - consumed_);
    if (err.ok()) {
      std::string header;
      err = base::GzipAppendFast(aggr.RecordHeader(), level_, header);
      // The header's member goes first.
      if (err.ok()) members_.insert(0, header);
    }
    if (err.ok()) {
      active_ = false;
      done_ = true;
      raw_ = std::string();
      return Step::kDone;
    }
  }
  if (!err.ok()) {
    // The series already walked are lost with raw_, so the aggregator's record cannot be continued
    // and is dropped too.
    aggr.AbandonRecord();
    active_ = false;
    raw_ = std::string();
    members_ = std::string();
    return Err(*err);
  }
  if (consumed_ >= 8 * sliceBytes_) {
    // Keeps the buffer at a few slices, moving what is left (one or two
    // slices) to its start only now and then.
    raw_.erase(0, consumed_);
    consumed_ = 0;
  }
  return Step::kMore;
}

std::string CheckpointBuilder::Take() {
  done_ = false;
  return std::exchange(members_, std::string());
}

CheckpointWriter::CheckpointWriter(std::string path, std::atomic<uint64_t>* failures)
    : path_(std::move(path)), failures_(failures), thread_([this] { run(); }) {}

CheckpointWriter::~CheckpointWriter() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool CheckpointWriter::Offer(std::string gzipped) {
  std::lock_guard l(mu_);
  if (writing_ || !queue_.empty()) {
    ++counts_.skipped;
    return false;
  }
  // Number 0 marks a job whose completion is not announced on done_.
  queue_.push_back(Job{std::move(gzipped), 0});
  wake_.notify_all();
  return true;
}

void CheckpointWriter::NoteSkipped() {
  std::lock_guard l(mu_);
  ++counts_.skipped;
}

uint64_t CheckpointWriter::Submit(std::string gzipped) {
  std::lock_guard l(mu_);
  const uint64_t number = ++lastNumber_;
  queue_.push_back(Job{std::move(gzipped), number});
  wake_.notify_all();
  return number;
}

bool CheckpointWriter::Busy() {
  std::lock_guard l(mu_);
  return writing_ || !queue_.empty();
}

void CheckpointWriter::WaitIdle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [this] { return !writing_ && queue_.empty(); });
}

CheckpointWriter::Counts CheckpointWriter::counts() {
  std::lock_guard l(mu_);
  return counts_;
}

void CheckpointWriter::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock l(mu_);
      wake_.wait(l, [this] { return stop_ || !queue_.empty(); });
      // A stop request alone does not end the thread: queued jobs are still attempted first, and
      // the destructor's join waits for them.
      if (queue_.empty()) return;  // stopped, and everything written
      job = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so Busy and WaitIdle cannot see an empty queue while
      // this job is still unwritten.
      writing_ = true;
    }
    const bool ok = write(job.gzipped);
    job.gzipped = std::string();
    if (!ok && failures_ != nullptr) failures_->fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard l(mu_);
      writing_ = false;
      ++(ok ? counts_.written : counts_.failed);
    }
    idle_.notify_all();
    // Sent after a failed write as well: the number says the attempt is over, not that the file
    // was written.
    if (job.number != 0) done_.TrySend(job.number);
  }
}

bool CheckpointWriter::write(const std::string& gzipped) {
  std::string kind, message;
  if (gzipped.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      kind = "remove";
      message = "remove " + path_ + ": " + std::strerror(errno);
    }
  } else if (auto f = WriteFileAtomically(path_, gzipped)) {
    kind = WriteStepName(f->step);
    message = f->error.message();
  }
  if (kind.empty()) {
    // A success forgets the kinds already reported, so the next failure of each kind is logged
    // again.
    warned_.clear();
    return true;
  }
  if (warned_.insert(kind).second) {
    log::Warnln("accumulate: checkpoint failed (" + kind + "):", message,
                "- further failures of this kind are counted, not logged");
  }
  return false;
}

}  // namespace rdz::accumulate
