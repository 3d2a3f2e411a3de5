#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/panic.h"
#include "log/log.h"

namespace rdz::agent {
namespace {

sigset_t standardSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The one thread that takes the three signals, for the life of the
// process. Until `queue` is set (by DeferStartupSignals or
// HandleStandardSignals) a signal ends start-up; from then on it goes to
// the queue, which HandleStandardSignals reads. Deciding under `mu` is what
// makes the handover lose nothing: each signal is taken either before the
// queue exists (and is fatal) or after (and is handled).
struct SignalThread {
  std::mutex mu;
  bool started = false;
  bool handled = false;        // HandleStandardSignals was called
  Chan<int>* queue = nullptr;  // never destroyed: the thread uses it until the process ends
};

SignalThread& signalThread() {
  static auto* t = new SignalThread;  // never destroyed, as its thread runs to the end
  return *t;
}

// What start-up is doing; a literal, so any thread may read it at any time.
std::atomic<const char*> startupStep{"starting"};

// Starts the thread; the caller holds t.mu and has blocked the signals.
void startSignalThread(SignalThread& t) {
  t.started = true;
  std::thread([&t] {
    pthread_setname_np(pthread_self(), "signals");
    sigset_t set = standardSignals();
    for (;;) {
      siginfo_t info;
      int sig = sigwaitinfo(&set, &info);
      if (sig < 0) continue;  // EINTR
      std::lock_guard l(t.mu);
      if (t.queue != nullptr) {
        t.queue->TrySend(sig);
        continue;
      }
      // Still starting: nothing to clean up yet, and whatever start-up
      // waits on (an API, the Parameter Store) may never answer.
      log::Fatalf("start-up stopped by signal (%s) while %s", SignalText(sig), startupStep.load());
    }
  }).detach();
}

}  // namespace

void WatchStartupSignals() {
  SignalThread& t = signalThread();
  std::lock_guard l(t.mu);
  if (t.started) return;
  BlockStandardSignals();
  startSignalThread(t);
}

void SetStartupStep(const char* step) { startupStep.store(step); }

void DeferStartupSignals() {
  SignalThread& t = signalThread();
  std::lock_guard l(t.mu);
  if (t.queue == nullptr) t.queue = new Chan<int>(1);
}

void BlockStandardSignals() {
  sigset_t set = standardSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", sig);
  }
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  SignalThread& t = signalThread();
  Chan<int>* queue;
  {
    std::lock_guard l(t.mu);
    if (t.handled) throw Panic("HandleStandardSignals called twice");
    t.handled = true;
    if (t.queue == nullptr) t.queue = new Chan<int>(1);
    queue = t.queue;
    BlockStandardSignals();
    if (!t.started) startSignalThread(t);
  }
  for (;;) {
    if (auto sig = queue->Recv()) handler(*sig);
  }
}

void ExitProgress::Set(std::string text) {
  std::lock_guard l(mu_);
  text_ = std::move(text);
  describe_ = nullptr;
}

void ExitProgress::Set(std::function<std::string()> describe) {
  std::lock_guard l(mu_);
  text_.clear();
  describe_ = std::move(describe);
}

std::string ExitProgress::String() {
  std::lock_guard l(mu_);
  if (!describe_) return text_;
  try {
    return describe_();
  } catch (...) {
    return "panic";
  }
}

ExitTags RunExitSequence(int sig, std::function<void()> sendShutdown, ExitCallback callback, base::Clock& clock,
                         base::Duration limit) {
  // Shared with the two threads, which may outlive this call.
  struct Shared {
    Chan<std::monostate> eventDone{0};
    Chan<std::monostate> cleanupDone{0};
    Chan<std::monostate> timeout{0};
    ExitProgress progress;
    std::atomic<bool> clean{false};
    std::atomic<bool> panicked{false};
  };
  auto s = std::make_shared<Shared>();
  auto timer = clock.AfterFunc(limit, [s] { s->timeout.Close(); });

  std::thread([s, send = std::move(sendShutdown)] {
    pthread_setname_np(pthread_self(), "exitEvent");
    send();
    s->eventDone.Close();
  }).detach();
  const bool haveCallback = static_cast<bool>(callback);
  if (haveCallback) {
    std::thread([s, sig, cb = std::move(callback)] {
      pthread_setname_np(pthread_self(), "exitCleanup");
      if (auto fault = base::CatchFault([&] { s->clean = cb(sig, s->progress); })) {
        s->panicked = true;
        log::Printf("EXIT CLEANUP PANIC: %s\n%s", fault->what, fault->stack);
      }
      s->cleanupDone.Close();
    }).detach();
  }

  ExitTags tags{"[event:timeout]", ""};
  Chan<std::monostate>* eventDone = &s->eventDone;
  Chan<std::monostate>* cleanupDone = haveCallback ? &s->cleanupDone : nullptr;
  while (eventDone || cleanupDone) {
    std::optional<std::monostate> unused;
    int which = Select(OnRecv(cleanupDone, unused), OnRecv(eventDone, unused), OnRecv(s->timeout, unused));
    if (which == 0) {
      cleanupDone = nullptr;
      tags.extra = s->panicked ? "[extra:panic]" : s->clean ? "[extra:clean]" : "[extra:dirty]";
    } else if (which == 1) {
      eventDone = nullptr;
      tags.event = "[event:sent]";
    } else {
      if (cleanupDone) tags.extra = "[extra:timeout:" + s->progress.String() + "]";
      break;
    }
  }
  timer->Stop();
  return tags;
}

void HandleStandardSignals(std::shared_ptr<EventClient> client, uint64_t hostID, const std::string& name,
                           const std::string& version, ExitCallback exitCallback) {
  HandleStandardSignals([&](int sig) {
    const std::string text = SignalText(sig);
    auto send = [client, hostID, message = Sprintf("%s %s stopped: signal received (%s)", name, version, text)] {
      SendShutdownEvent(*client, hostID, message);
    };
    ExitTags tags = RunExitSequence(sig, send, exitCallback, *base::RealClock());
    log::Println(name, "version", version, "exiting on", text, tags.event, tags.extra);
    _exit(0);
  });
}

}  // namespace rdz::agent
