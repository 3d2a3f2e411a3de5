#include "notify/notify.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace rdz::notify {
namespace {

std::chrono::microseconds watchdogTimeout() {
  uint64_t usec = 0;
  // 0: no watchdog, or one meant for another process (WATCHDOG_PID).
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds::zero();
  return std::chrono::microseconds(usec);
}

// A status line goes on one line of the message.
std::string oneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

Notifier::Notifier(log::Logger* logger)
    : logger_(logger), enabled_(std::getenv("NOTIFY_SOCKET") != nullptr), watchdog_(watchdogTimeout()) {}

void Notifier::Ready(std::string_view status) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> l(mu_);
  status_ = oneLine(status);
  ready_ = true;
  send("READY=1\nSTATUS=" + status_);
}

void Notifier::Stopping() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> l(mu_);
  status_ = "stopping";
  ready_ = false;
  send("STOPPING=1\nSTATUS=" + status_);
}

void Notifier::Alive(std::string_view status) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> l(mu_);
  if (!ready_) return;
  std::string message;
  if (watchdog_ > std::chrono::microseconds::zero()) message = "WATCHDOG=1";
  const std::string line = oneLine(status);
  if (line != status_) {
    status_ = line;
    if (!message.empty()) message += '\n';
    message += "STATUS=" + status_;
  }
  if (!message.empty()) send(message);
}

void Notifier::send(const std::string& message) {
  const int r = sd_notify(0, message.c_str());
  if (r >= 0 || failed_) return;
  failed_ = true;
  if (logger_ != nullptr) {
    logger_->Warnln("notify: cannot report to the service manager:", std::strerror(-r));
  }
}

std::string StatusLine(size_t series, uint32_t lastPost) {
  if (lastPost == 0) return Sprintf("%d series, no post yet", series);
  const time_t t = static_cast<time_t>(lastPost);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  return Sprintf("%d series, last post %s UTC", series, when);
}

}  // namespace rdz::notify
