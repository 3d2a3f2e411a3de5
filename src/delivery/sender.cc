/*
 * Takes packed units off dispatch one at a time, posts each to the API and settles where it goes
 * next before taking another. Success finishes the unit and clears its copy in the spool, if it
 * has one. A failed unit goes back to its spool file, to the retries queue or to the archive,
 * depending on where it came from, the status code and the time since the last success. Every
 * outcome also updates the health state and the flag that says whether the API takes posts. The
 * loop ends once dispatch is closed and drained.
 */
#include "delivery/sender.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/ident.h"
#include "base/panic.h"
#include "base/uptime.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace rdz::delivery {

Sender::Sender(SenderOptions options) : opts_(std::move(options)) {
  if (!opts_.uptime) opts_.uptime = [] { return base::GetUptimeSeconds(); };
  if (!opts_.clock) opts_.clock = base::RealClock();
}

std::optional<Sender::Posted> Sender::Posting() const {
  std::lock_guard l(postingMu_);
  return posting_;
}

void Sender::sender(Units& dispatch, Units& retries, Chan<api::Event>& events, health::State& state) {
  while (auto unit = dispatch.Recv()) send(std::move(*unit), retries, events, state);
}

void Sender::send(PendingUnit unit, Units& retries, Chan<api::Event>& events, health::State& state) {
  const auto start = opts_.clock->Monotonic();
  auto took = [&] { return FormatDuration(opts_.clock->Monotonic() - start); };

  // The dispatcher packs every unit it hands out; a raw one here is a fault
  // of the caller.
  if (!unit.IsPacked()) throw Panic("sender: a raw unit was handed out");
  const std::string& comment = unit.GetComment();

  {
    // The lock covers only the record, not the post, so Posting() can report the unit in flight
    // without waiting for the API to answer.
    std::lock_guard l(postingMu_);
    posting_ = Posted{comment, unit.Counts(), !unit.SpoolName().empty(), unit.JournalName()};
  }
  api::ApiResult res = opts_.metrics.AddSeriesCompressed(std::string_view(unit.GetPacked()));
  {
    std::lock_guard l(postingMu_);
    posting_.reset();
  }
  const std::string& spoolName = unit.SpoolName();
  if (res.ok()) {
    state.Ok();
    lastSuccess_ = opts_.uptime();
    apiUp_.store(true, std::memory_order_relaxed);
    // A spool name marks a unit handed out from the spool; a journal name marks a live backlog
    // unit whose copy there is no longer needed once the API has taken it.
    if (!spoolName.empty()) {
      opts_.spool->Delivered(spoolName);
      log::Printf("sender: sent a set of observations %s from the spool to the API with no error [request time: %s]",
                  comment, took());
    } else {
      log::Printf("sender: sent a set of observations %s to the API with no error [request time: %s]", comment, took());
      if (opts_.spool != nullptr && !unit.JournalName().empty()) opts_.spool->Remove(unit.JournalName());
    }
    observe(SenderStep::kDelivered);
    return;
  }
  apiUp_.store(false, std::memory_order_relaxed);

  const std::string& text = res.err->message();
  const uint32_t down = opts_.uptime() - lastSuccess_;
  std::string id;
  // Within kMaxDownSeconds of the last success, a timeout also raises an event, whose id goes into
  // the health state; other failures report an empty id.
  if (down <= kMaxDownSeconds && text.find("i/o timeout") != std::string::npos) {
    api::Event ev;
    ev.Start =
        telemetry::Ts(std::chrono::duration_cast<std::chrono::seconds>(opts_.clock->Now().time_since_epoch()).count());
    ev.UUID = base::Rand(16);
    ev.Host = opts_.hostId;
    ev.Type = kConnectivityEventType;
    ev.Level = "warn";
    ev.Message = kConnectivityEventMessage;
    id = ev.UUID;
    events.Send(std::move(ev));
  }
  state.Error(id);

  if (res.resp && res.resp->statusCode == 413) {
    // From 120000 the limit steps to 60000, 30000, 15000 and 7500, where halving stops. The new
    // limit shapes only groups built later; this unit's payload stays as it is.
    const auto halved = opts_.limit->HalveAboveFloor();
    if (!spoolName.empty()) {
      // Below the floor no payload is smaller: sending it again cannot help.
      if (halved) {
        log::Warnf("sender: %s (halving maxMetricsPerPayload to %d, back to the spool, %s) [request time: %s]", text,
                   *halved, comment, took());
        opts_.spool->Release(spoolName);
      } else {
        opts_.archive->DiscardPacked("sender", "refused as too large", comment, unit.Counts());
        opts_.spool->Remove(spoolName);
      }
      observe(SenderStep::kSpoolKept);
      return;
    }
    if (halved) {
      log::Warnf("sender: %s (won't retry, halving maxMetricsPerPayload to %d, %s) [request time: %s]", text, *halved,
                 comment, took());
    } else {
      log::Warnf("sender: %s (won't retry, %s) [request time: %s]", text, comment, took());
    }
    // The unit is moved only after the log lines above, which still use its comment.
    opts_.archive->Go(std::move(unit), "sender", "refused as too large", halved ? Spoolable::kYes : Spoolable::kNo);
    observe(SenderStep::kArchiving);
    return;
  }
  // A spooled unit still has its file, so it is released there and takes no place in retries or
  // the backlog.
  if (!spoolName.empty()) {
    log::Warnf("sender: %s (back to the spool, %s) [request time: %s]", text, comment, took());
    opts_.spool->Release(spoolName);
    observe(SenderStep::kSpoolKept);
    return;
  }
  // A gap of exactly kMaxDownSeconds still retries; one second more falls through to the archive.
  if (down <= kMaxDownSeconds) {
    log::Warnf("sender: %s (will retry, %s) [request time: %s]", text, comment, took());
    retries_.fetch_add(1, std::memory_order_relaxed);
    if (!retries.Send(std::move(unit))) {
      // Only a sender that outlived its own end sees retries closed (Send
      // then leaves the unit alone); the unit must still not vanish.
      opts_.archive->timedDumpToS3(unit, "sender", "the sender ended");
    }
    observe(SenderStep::kRetried);
    return;
  }
  log::Warnf("sender: API down for %d seconds, using S3 for %s", down, comment);
  opts_.archive->timedDumpToS3(unit, "sender(tout)", Sprintf("API down for %d seconds", down));
  observe(SenderStep::kArchived);
}

}  // namespace rdz::delivery
