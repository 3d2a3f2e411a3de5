/*
 * Checks the option, then loops: sleep one interval, collect one profile, hand it to the client,
 * log the outcome. No profiler setting changes until the option has passed its checks; from then
 * on a stack object holds the changed setting, so a return from the loop puts it back. A failed
 * collection or send is logged and the loop goes on, while a CPU profile that can't start or a
 * cancelled sleep ends it.
 */
#include "agent/profile.h"

#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/quote.h"
#include "log/log.h"
#include "prof/cpu.h"
#include "prof/prof.h"

namespace rdz::agent {
namespace {

// The settings a kind of profile changes, put back when the task ends.
class Settings {
 public:
  explicit Settings(const std::string& type) {
    if (type == "heap") {
      heap_ = prof::SetHeapSampleRate(prof::kHeapProfilingSampleRate);
    } else if (type == "block") {
      block_ = true;
      prof::SetBlockProfileRate(prof::kBlockProfilingRate);
    } else if (type == "mutex") {
      mutex_ = true;
      prof::SetMutexProfileFraction(prof::kMutexProfilingFraction);
    }
  }
  ~Settings() {
    if (heap_ > 0) prof::SetHeapSampleRate(heap_);
    if (block_) prof::SetBlockProfileRate(0);
    if (mutex_) prof::SetMutexProfileFraction(0);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

 private:
  // The rate to put back, as returned by SetHeapSampleRate; stays 0 for the other kinds.
  int64_t heap_ = 0;
  bool block_ = false;
  bool mutex_ = false;
};

Error canceled(base::CancelToken* cancel) {
  auto reason = cancel ? cancel->Reason() : std::nullopt;
  return reason ? *reason : Error("context canceled");
}

}  // namespace

Status Profile(ProfileClient& client, uint64_t hostID, const std::string& agentName, const std::string& option,
               ProfileOptions opts) {
  // The option may come from the API: its text is escaped in errors.
  const std::string shown = Printable(option);
  auto slash = option.find('/');
  // Exactly one slash is accepted: "cpu" has none, and "heap/1m/2" has a second one at index 7.
  if (slash == std::string::npos || option.find('/', slash + 1) != std::string::npos) {
    return Error(Sprintf("prof: option '%s' isn't type/duration", shown));
  }
  const std::string type = option.substr(0, slash);
  auto interval = ParseDuration(std::string_view(option).substr(slash + 1));
  if (!interval) return Error(Sprintf("prof: bad duration in option '%s': %s", shown, interval.error().message()));
  if (!prof::IsProfileType(type)) return Error(Sprintf("prof: bad profile type in option '%s'", shown));
  // Shorter intervals would send profiles nearly back to back.
  if (*interval < kMinProfileInterval) {
    return Error(
        Sprintf("prof: interval in option '%s' must be at least %s", shown, FormatDuration(kMinProfileInterval)));
  }

  std::shared_ptr<base::Clock> clock = opts.clock ? opts.clock : base::RealClock();
  Settings settings(type);
  log::Printf("will send %s profile every %s", type, FormatDuration(*interval));
  const bool cpu = type == "cpu";
  for (;;) {
    if (cpu) {
      if (Status err = prof::StartCpuProfile(); !err.ok()) {
        return Error(Sprintf("prof: error starting CPU profile: %s", err->message()));
      }
    }
    // The wait starts after the previous send has finished, so collecting and sending add to the
    // time between profiles.
    bool slept = clock->SleepFor(*interval, opts.cancel);
    if (!slept) {
      // The partial profile is dropped but still has to be stopped: the profiler is process-wide,
      // and a later StartCpuProfile would fail while it ran.
      if (cpu) (void)prof::StopCpuProfile();
      return canceled(opts.cancel);
    }
    Result<std::string> data = cpu ? prof::StopCpuProfile() : prof::WriteProfile(type);
    // Without data the client isn't called; the empty result only fills r, since the data error is
    // checked first.
    api::ApiResult r = data ? client.SendProfile(hostID, agentName, type, *data) : api::ApiResult{};
    if (!data) {
      log::Warnln("error sending", type, "profile:", data.error().message());
    } else if (!r.err.ok()) {
      log::Warnln("error sending", type, "profile:", r.err->message());
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

}  // namespace rdz::agent
