#include "accumulate/checkpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accumulate/aggregator.h"
#include "accumulate/state_file.h"
#include "log/log.h"

namespace rdz::accumulate {

CheckpointWriter::CheckpointWriter(std::string path, int level, std::atomic<uint64_t>* failures)
    : path_(std::move(path)), level_(level), failures_(failures), thread_([this] { run(); }) {}

CheckpointWriter::~CheckpointWriter() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool CheckpointWriter::Offer(std::string record) {
  std::lock_guard l(mu_);
  if (writing_ || !queue_.empty()) {
    ++counts_.skipped;
    return false;
  }
  queue_.push_back(Job{std::move(record), 0});
  wake_.notify_all();
  return true;
}

void CheckpointWriter::NoteSkipped() {
  std::lock_guard l(mu_);
  ++counts_.skipped;
}

uint64_t CheckpointWriter::Submit(std::string record) {
  std::lock_guard l(mu_);
  const uint64_t number = ++lastNumber_;
  queue_.push_back(Job{std::move(record), number});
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
      if (queue_.empty()) return;  // stopped, and everything written
      job = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    const bool ok = write(job.record);
    // The record is as large as the uncompressed state: not kept between
    // checkpoints (reusing it saves no measurable time).
    job.record = std::string();
    if (!ok && failures_ != nullptr) failures_->fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard l(mu_);
      writing_ = false;
      ++(ok ? counts_.written : counts_.failed);
    }
    idle_.notify_all();
    if (job.number != 0) done_.TrySend(job.number);
  }
}

bool CheckpointWriter::write(const std::string& record) {
  std::string kind, message;
  if (record.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      kind = "remove";
      message = "remove " + path_ + ": " + std::strerror(errno);
    }
  } else if (auto data = Aggregator::CompressRecord(record, level_); !data) {
    kind = "compress";
    message = data.error().message();
  } else if (auto f = WriteFileAtomically(path_, *data)) {
    kind = WriteStepName(f->step);
    message = f->error.message();
  }
  if (kind.empty()) {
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
