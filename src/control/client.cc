#include "control/client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/duration.h"
#include "base/format.h"

namespace rdz::control {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr base::Duration kRequestLimit = 5s;
// Between tries of a request the daemon closed unanswered.
constexpr base::Duration kRetryPause = 20ms;

std::string errnoText(int e) { return std::strerror(e); }

// The options shared by the subcommands.
struct CommandLine {
  std::string socket = kDefaultControlSocket;
  bool json = false;
};

Result<CommandLine> parseArgs(const std::vector<std::string>& args, bool allowJson) {
  CommandLine c;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (allowJson && (a == "--json" || a == "-json")) {
      c.json = true;
    } else if (a == "--control-socket" || a == "-control-socket") {
      if (i + 1 == args.size()) return Err("flag needs an argument: " + a);
      c.socket = args[++i];
    } else if (a.starts_with("--control-socket=") || a.starts_with("-control-socket=")) {
      c.socket = a.substr(a.find('=') + 1);
    } else {
      return Err("unknown argument: " + a);
    }
  }
  if (c.socket.empty()) return Err("the control socket path is empty");
  return c;
}

std::string noDaemon(const std::string& path, const std::string& why) {
  return Sprintf("no daemon answers on the control socket %s (%s)\n", path, why);
}

// Unix seconds as UTC date and time; "never" for 0.
std::string timeText(uint64_t secs) {
  if (secs == 0) return "never";
  const time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

uint64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>()
         : it != j.end() && it->is_number()        ? static_cast<uint64_t>(std::max(0.0, it->get<double>()))
                                                   : 0;
}
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
const json& obj(const json& j, const char* key) {
  static const json kEmpty = json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}
const json& arr(const json& j, const char* key) {
  static const json kEmpty = json::array();
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

Result<json> parseStatus(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("the daemon's answer is not JSON");
  if (j.contains("error")) return Err("the daemon refused the request: " + str(j, "error"));
  if (!j.contains("listeners")) return Err("the daemon's answer is not a status document");
  return j;
}

uint64_t losses(const json& figures) {
  return num(figures, "bad_input") + num(figures, "kernel_drops") + num(figures, "truncated") +
         num(figures, "queue_full") + num(figures, "refused_connections");
}

std::string lastPostText(const json& api) {
  auto it = api.find("last_post");
  if (it == api.end() || !it->is_object()) return "none yet";
  const json& p = *it;
  std::string s =
      Sprintf("%s, status %d, %.1fms", timeText(num(p, "time")), num(p, "status"), p.value("duration_ms", 0.0));
  if (!str(p, "error").empty()) s += ", " + str(p, "error");
  return s;
}

}  // namespace

namespace {

// One connection's try at a request. `retry` tells whether another try may
// fare better: the daemon closed the connection before answering (to make
// room while it had more than it serves at once).
Result<std::string> tryRequest(const std::string& path, const std::string& request, base::Duration limit, bool& retry) {
  retry = false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Err("socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("socket: " + errnoText(errno));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto fail = [&](const std::string& what) {
    const int e = errno;
    retry = what != "connect" && (e == EPIPE || e == ECONNRESET);
    ::close(fd);
    return Err(what + ": " + errnoText(e));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("connect");
  const std::string line = request + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return fail("send");
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.empty()) {
    retry = true;
    return Err("read: the connection closed without an answer");
  }
  if (answer.back() == '\n') answer.pop_back();
  return answer;
}

}  // namespace

Result<std::string> Request(const std::string& path, const std::string& request, base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
    bool retry = false;
    auto answer = tryRequest(path, request, std::max(left, base::Duration(1ms)), retry);
    if (answer || !retry || std::chrono::steady_clock::now() + kRetryPause >= deadline) return answer;
    std::this_thread::sleep_for(kRetryPause);
  }
}

namespace {

// The status document in sections, as `status` prints it.
std::string renderStatus(const json& j) {
  std::string s;
  auto line = [&s](const std::string& label, const std::string& value) { s += Sprintf("  %-22s %s\n", label, value); };

  s += Sprintf("ru-dedezorude %s (%s)\n", str(j, "version"), str(j, "build"));
  line("uptime", FormatDuration(std::chrono::seconds(num(j, "uptime_seconds"))));
  line("host id", std::to_string(num(j, "host_id")));
  line("API", str(j, "api_url"));
  if (j.value("ok", false)) {
    line("state", "OK");
  } else {
    for (const auto& p : arr(j, "problems")) line("problem", p.is_string() ? p.get<std::string>() : "");
  }

  s += Sprintf("\nListeners%28s %12s\n", "total", "last minute");
  for (const auto& l : arr(j, "listeners")) {
    s += Sprintf("  %s %s\n", str(l, "name"), str(l, "address"));
    const json& t = obj(l, "total");
    const json& m = obj(l, "last_minute");
    for (const auto& [key, label] :
         std::vector<std::pair<const char*, const char*>>{{"observations", "observations"},
                                                          {"datagrams", "datagrams"},
                                                          {"bad_input", "bad input"},
                                                          {"kernel_drops", "kernel drops"},
                                                          {"truncated", "cut datagrams"},
                                                          {"queue_full", "queue full drops"},
                                                          {"refused_connections", "refused connections"}}) {
      s += Sprintf("    %-20s %12d %12d\n", label, num(t, key), num(m, key));
    }
  }

  const json& se = obj(j, "series");
  s += "\nSeries\n";
  line("held", Sprintf("%d of %d", num(se, "held"), num(se, "max")));
  line("largest host", Sprintf("%d of %d", num(se, "largest_host"), num(se, "max_per_host")));
  line("refused", std::to_string(num(se, "refused")));
  line("last flushed minute", timeText(num(se, "last_flushed_minute")));

  const json& b = obj(j, "backlog");
  const json& api = obj(j, "api");
  const json& d = obj(j, "delivery");
  s += "\nDelivery\n";
  line("backlog", Sprintf("%d units, %d bytes (bound %d, at most %d)", num(b, "units"), num(b, "bytes"),
                          num(b, "bound"), num(b, "capacity")));
  line("last post", lastPostText(api));
  line("posts (10 min)", Sprintf("%d, %d failed", num(api, "posts_10m"), num(api, "failures_10m")));
  line("payload limit", Sprintf("%d series", num(api, "payload_limit")));
  line("API", Sprintf("%s since %s", str(api, "state"), timeText(num(api, "since"))));
  line("archived", std::to_string(num(d, "archived")));
  line("spooled", std::to_string(num(d, "spooled")));
  line("discarded", std::to_string(num(d, "discarded")));

  s += "\nTasks\n";
  for (const auto& t : arr(j, "tasks")) {
    s += Sprintf("  %-22s %-10s since %s\n", str(t, "name"), str(t, "state"), timeText(num(t, "since")));
  }
  s += "\nCheck-in\n";
  line("last", timeText(num(obj(j, "checkin"), "last")));
  return s;
}

}  // namespace

int StatusCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto cl = parseArgs(args, /*allowJson=*/true);
  if (!cl) {
    std::fprintf(err, "status: %s\nusage: status [--json] [--control-socket PATH]\n", cl.error().message().c_str());
    return kUsageError;
  }
  auto answer = Request(cl->socket, "status", kRequestLimit);
  if (!answer) {
    std::fputs(noDaemon(cl->socket, answer.error().message()).c_str(), err);
    return 2;
  }
  auto doc = parseStatus(*answer);
  if (!doc) {
    std::fprintf(err, "status: %s\n", doc.error().message().c_str());
    return 2;
  }
  if (cl->json) {
    std::fprintf(out, "%s\n", answer->c_str());
  } else {
    std::fputs(renderStatus(*doc).c_str(), out);
  }
  return doc->value("ok", false) ? 0 : 1;
}

namespace {

volatile sig_atomic_t topStop = 0;
void onStopSignal(int) { topStop = 1; }

// The rates of one frame of `top` and their recent peaks.
class Rates {
 public:
  // Notes a rate under `name` and returns its bar against the peak of the
  // last minute.
  std::string bar(const std::string& name, double rate) {
    auto& h = history_[name];
    h.push_back(rate);
    while (h.size() > 60) h.pop_front();
    const double peak = *std::max_element(h.begin(), h.end());
    constexpr int kWidth = 30;
    const int filled = peak > 0 ? static_cast<int>(rate / peak * kWidth + 0.5) : 0;
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(kWidth - filled), ' ') + "]";
  }

 private:
  std::map<std::string, std::deque<double>> history_;
};

// One screen (or, for a pipe, one line) from the document now and the one
// before (null on the first: the last minute's figures give the rates).
std::string frame(const json& cur, const json* prev, double secs, Rates& rates, bool screen) {
  std::string s;
  std::string oneLine = timeText(num(cur, "time"));
  if (screen)
    s += Sprintf("ru-dedezorude %s  host %d  up %s  %s\n\n", str(cur, "version"), num(cur, "host_id"),
                 FormatDuration(std::chrono::seconds(num(cur, "uptime_seconds"))),
                 cur.value("ok", false) ? "OK" : "PROBLEMS");
  if (screen) s += Sprintf("%-8s %12s  %-32s %10s  %s\n", "listener", "obs/s", "", "losses/s", "");
  const json& ls = arr(cur, "listeners");
  for (size_t i = 0; i < ls.size(); ++i) {
    const json& l = ls[i];
    double obs, lost;
    if (prev != nullptr && i < arr(*prev, "listeners").size() && secs > 0) {
      const json& p = arr(*prev, "listeners")[i];
      obs = static_cast<double>(num(obj(l, "total"), "observations") - num(obj(p, "total"), "observations")) / secs;
      lost = static_cast<double>(losses(obj(l, "total")) - losses(obj(p, "total"))) / secs;
    } else {
      obs = static_cast<double>(num(obj(l, "last_minute"), "observations")) / 60;
      lost = static_cast<double>(losses(obj(l, "last_minute"))) / 60;
    }
    const std::string name = str(l, "name");
    const std::string obsBar = rates.bar(name + ".obs", obs), lostBar = rates.bar(name + ".lost", lost);
    if (screen) {
      s += Sprintf("%-8s %12.1f  %s %10.1f  %s\n", name, obs, obsBar, lost, lostBar);
    } else {
      oneLine += Sprintf(" %s obs/s=%.1f losses/s=%.1f", name, obs, lost);
    }
  }
  const json& se = obj(cur, "series");
  const json& api = obj(cur, "api");
  const json& b = obj(cur, "backlog");
  if (screen) {
    s += Sprintf("\nseries %d of %d   posts/min %d   backlog %d of %d units (%d bytes)   API %s\n", num(se, "held"),
                 num(se, "max"), num(api, "posts_last_minute"), num(b, "units"), num(b, "bound"), num(b, "bytes"),
                 str(api, "state"));
    s += "last post: " + lastPostText(api) + "\n\nq or Ctrl-C quits\n";
    return s;
  }
  oneLine +=
      Sprintf(" series=%d posts/min=%d backlog=%d", num(se, "held"), num(api, "posts_last_minute"), num(b, "units"));
  auto lp = api.find("last_post");
  if (lp != api.end() && lp->is_object()) {
    oneLine += Sprintf(" last_post=%d/%.1fms", num(*lp, "status"), lp->value("duration_ms", 0.0));
  }
  return oneLine + "\n";
}

}  // namespace

int TopCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto cl = parseArgs(args, /*allowJson=*/false);
  if (!cl) {
    std::fprintf(err, "top: %s\nusage: top [--control-socket PATH]\n", cl.error().message().c_str());
    return kUsageError;
  }
  auto first = Request(cl->socket, "status", kRequestLimit);
  if (!first) {
    std::fputs(noDaemon(cl->socket, first.error().message()).c_str(), err);
    return 2;
  }
  const bool screen = ::isatty(::fileno(out)) != 0;
  const bool keys = ::isatty(STDIN_FILENO) != 0;

  // Keys one at a time and unechoed; Ctrl-C still interrupts.
  termios saved{};
  if (keys && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;  // no SA_RESTART: the wait for keys ends
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Rates rates;
  json prev;
  bool havePrev = false;
  auto prevAt = std::chrono::steady_clock::now();
  Result<std::string> answer = std::move(first);
  while (!topStop) {
    const auto at = std::chrono::steady_clock::now();
    Result<json> doc =
        answer ? parseStatus(*answer) : Result<json>(Err(noDaemon(cl->socket, answer.error().message())));
    std::string text;
    if (doc) {
      const double secs = std::chrono::duration<double>(at - prevAt).count();
      text = frame(*doc, havePrev ? &prev : nullptr, secs, rates, screen);
      prev = std::move(*doc);
      havePrev = true;
      prevAt = at;
    } else {
      text = doc.error().message();
      if (!text.ends_with('\n')) text += '\n';
    }
    if (screen) text = "\x1b[H\x1b[2J" + text;
    std::fputs(text.c_str(), out);
    std::fflush(out);

    // Keys until the next second.
    bool quit = false;
    for (auto next = at + 1s; !quit && !topStop;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      const int n =
          keys ? ::poll(&pfd, 1, static_cast<int>(left.count())) : ::poll(nullptr, 0, static_cast<int>(left.count()));
      if (n > 0 && (pfd.revents & POLLIN) != 0) {
        char c[16];
        const ssize_t got = ::read(STDIN_FILENO, c, sizeof c);
        for (ssize_t i = 0; i < got; ++i) quit |= c[i] == 'q' || c[i] == 'Q' || c[i] == 3;
      }
    }
    if (quit) break;
    if (topStop) break;
    answer = Request(cl->socket, "status", kRequestLimit);
  }
  if (keys) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return 0;
}

}  // namespace rdz::control
