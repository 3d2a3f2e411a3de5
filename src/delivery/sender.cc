#include "delivery/sender.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/ident.h"
#include "base/uptime.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace rdz::delivery {

Sender::Sender(SenderOptions options) : opts_(std::move(options)) {
  if (!opts_.uptime) opts_.uptime = [] { return base::GetUptimeSeconds(); };
  if (!opts_.clock) opts_.clock = base::RealClock();
}

std::vector<api::HostMetrics> Sender::unpack(const PendingUnit& unit) const {
  return unit.GetRaw([this](std::string_view body) { return opts_.metrics.UncompressSeries(body); });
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

  if (!unit.IsPacked()) {
    if (opts_.obsPerHost != nullptr) opts_.obsPerHost->updateObsPerHost(unit.Raw());
    if (!unit.Pack([this](const auto& l) { return opts_.metrics.GetSeriesCompressed(l); }).ok()) {
      state.Error("");
      log::Warnf("sender: cannot pack a set of observations %s", unit.GetComment());
      opts_.archive->CountDiscard();
      observe(SenderStep::kDropped);
      return;
    }
  }
  const std::string& comment = unit.GetComment();

  {
    std::lock_guard l(postingMu_);
    posting_ = Posted{comment, unit.Counts()};
  }
  api::ApiResult res = opts_.metrics.AddSeriesCompressed(std::string_view(unit.GetPacked()));
  {
    std::lock_guard l(postingMu_);
    posting_.reset();
  }
  if (res.ok()) {
    state.Ok();
    lastSuccess_ = opts_.uptime();
    log::Printf("sender: sent a set of observations %s to the API with no error [request time: %s]", comment, took());
    observe(SenderStep::kDelivered);
    return;
  }

  const std::string& text = res.err->message();
  const uint32_t down = opts_.uptime() - lastSuccess_;
  std::string id;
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
    if (auto halved = opts_.limit->HalveAboveFloor()) {
      log::Warnf("sender: %s (won't retry, halving maxMetricsPerPayload to %d, %s) [request time: %s]", text, *halved,
                 comment, took());
    } else {
      log::Warnf("sender: %s (won't retry, %s) [request time: %s]", text, comment, took());
    }
    opts_.archive->Go(unpack(unit), "sender", comment);
    observe(SenderStep::kArchiving);
    return;
  }
  if (down <= kMaxDownSeconds) {
    log::Warnf("sender: %s (will retry, %s) [request time: %s]", text, comment, took());
    retries_.fetch_add(1, std::memory_order_relaxed);
    std::string keep = comment;  // the unit moves on
    if (!retries.Send(std::move(unit))) {
      // Only a sender that outlived its own end sees retries closed; the
      // unit must still not vanish.
      opts_.archive->timedDumpToS3(unpack(unit), "sender", keep);
    }
    observe(SenderStep::kRetried);
    return;
  }
  log::Warnf("sender: API down for %d seconds, using S3 for %s", down, comment);
  opts_.archive->timedDumpToS3(unpack(unit), "sender(tout)", comment);
  observe(SenderStep::kArchived);
}

}  // namespace rdz::delivery
