// The operator's view of a running daemon: `status` and `top` on its
// control socket, against known traffic, a burst the kernel drops, hostile
// clients of the socket, and no daemon at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::ChildOptions;
using testkit::ChildProcess;
using testkit::DaemonWorld;
using testkit::ExitStatus;

constexpr uint64_t kHostId = 31;

size_t countOf(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// The daemon's status document (null when no daemon answered).
json statusOf(const DaemonWorld& w) {
  const auto r = w.RunStatus();
  if (r.status != 0 && r.status != 1) return nullptr;
  json j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out << r.err;
  EXPECT_EQ(r.status == 0, j.value("ok", false)) << r.out;
  return j;
}

// Asks for the status until `done` holds for it (or ten seconds of real
// time passed); returns the last document.
json waitStatus(const DaemonWorld& w, const std::function<bool(const json& doc)>& done) {
  json j;
  for (auto limit = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < limit;) {
    j = statusOf(w);
    if (j.is_object() && done(j)) break;
  }
  return j;
}

// The same for the text listener's totals.
json waitText(const DaemonWorld& w, const std::function<bool(const json& total)>& done) {
  return waitStatus(w, [&](const json& j) { return done(j["listeners"][0]["total"]); });
}

// A client of the control socket that connects and does nothing else.
int connectTo(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Known traffic with bad lines, a burst sent while the daemon is stopped
// (its tiny receive buffer overflows), then every figure of `status --json`;
// meanwhile hostile clients of the socket neither keep a good client from
// its answer nor hold up delivery. `status` without the daemon exits 2.
TEST(Status, FiguresOfKnownTrafficWhileHostileClientsTry) {
  DaemonWorld w(Programs());
  auto d = w.StartAndWait(kHostId, {"--receive-buffer", "4096"});
  ASSERT_NE(w.textPort(), 0) << d->Output();

  // 20 good datagrams and 5 bad ones, each read before the next is sent:
  // the tiny buffer must not drop these.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(w.SendText(i % 5 == 4 ? "not-a-line" : "1 it.known 1 c"));
    waitText(w, [&](const json& t) { return t["datagrams"] == i + 1; });
  }
  // The burst: the receiver cannot read while the daemon is stopped.
  constexpr int kBurst = 400;
  d->Signal(SIGSTOP);
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(w.SendText("1 it.burst 1 c"));
  d->Signal(SIGCONT);
  json j = waitText(
      w, [&](const json& t) { return t["datagrams"].get<int>() + t["kernel_drops"].get<int>() == 25 + kBurst; });
  ASSERT_TRUE(j.is_object());
  // The series held are those of the accumulator's last tick.
  j = waitStatus(w, [](const json& doc) { return doc["series"]["held"] >= 2; });
  ASSERT_TRUE(j.is_object());

  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["host_id"], kHostId);
  EXPECT_EQ(j["api_url"], w.apiUrl());
  EXPECT_GT(j["time"].get<uint64_t>(), 0u);
  ASSERT_EQ(j["listeners"].size(), 3u) << j.dump();
  const json& text = j["listeners"][0];
  EXPECT_EQ(text["name"], "text");
  EXPECT_EQ(text["address"], "127.0.0.1:" + std::to_string(w.textPort()));
  const json& t = text["total"];
  const int received = t["datagrams"];
  EXPECT_GT(t["kernel_drops"].get<int>(), 0) << t;
  EXPECT_EQ(received + t["kernel_drops"].get<int>(), 25 + kBurst) << t;
  EXPECT_EQ(t["observations"], received - 5) << t;  // one a good datagram
  EXPECT_EQ(t["bad_input"], 5) << t;
  EXPECT_EQ(t["truncated"], 0) << t;
  EXPECT_EQ(t["queue_full"], 0) << t;
  // All within the daemon's first minute.
  EXPECT_LT(j["uptime_seconds"].get<int>(), 60);
  EXPECT_EQ(text["last_minute"], t);
  for (int i : {1, 2}) {
    EXPECT_EQ(j["listeners"][i]["total"]["datagrams"], 0) << j["listeners"][i];
    EXPECT_EQ(j["listeners"][i]["total"]["observations"], 0) << j["listeners"][i];
  }
  EXPECT_EQ(j["listeners"][2]["address"], w.unixSocket());
  EXPECT_EQ(j["series"]["refused"], 0);
  EXPECT_GE(j["series"]["held"].get<int>(), 2) << d->Output();  // it.known and it.burst of host 1, and self-metrics
  EXPECT_EQ(j["backlog"]["bound"], 5);
  EXPECT_EQ(j["delivery"]["discarded"], 0);
  EXPECT_GT(j["checkin"]["last"].get<uint64_t>(), 0u);
  std::map<std::string, std::string> tasks;
  for (const auto& task : j["tasks"]) tasks[task["name"]] = task["state"];
  for (const char* name : {"ReceiveMessages", "ReceiveGobMessages", "ReceiveUnixGobMessages", "accumulate",
                           "dispatcher", "sender", "sendEvents"}) {
    EXPECT_TRUE(tasks.contains(name)) << name << " " << j["tasks"];
  }
  // The text form has every section.
  const auto plain = w.RunStatus({});
  for (const char* section : {"Listeners", "Series", "Delivery", "Tasks", "Check-in", "kernel drops"}) {
    EXPECT_NE(plain.out.find(section), std::string::npos) << section << "\n" << plain.out;
  }

  // Hostile clients, over and over: a hundred idle connections, an oversized
  // request and a slow one.
  // Each round of the attack holds its connections until a good client has
  // been answered once more, so every good request meets a fresh round.
  std::mutex mu;
  std::condition_variable asked;
  int goodAnswers = 0;
  bool stop = false;
  std::thread hostile([&] {
    std::unique_lock l(mu);
    while (!stop) {
      std::vector<int> fds;
      for (int i = 0; i < 100; ++i) fds.push_back(connectTo(w.controlSocket()));
      const std::string big(8192, 'x');
      (void)::send(fds[0], big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)::send(fds[1], "sta", 3, MSG_NOSIGNAL);
      const int seen = goodAnswers;
      asked.wait(l, [&] { return stop || goodAnswers != seen; });
      for (int fd : fds) ::close(fd);
    }
  });
  // Delivery goes on: a unit's traffic reaches the API; a good client is
  // answered whenever it asks meanwhile.
  ASSERT_EQ(w.SendCounters("unix", "it.deliv.", 10, 1), 10);
  int answered = 0;
  int waited = 0;  // answers that took as long as a slow request may hold a connection
  auto delivered = [&] {
    const auto askedAt = std::chrono::steady_clock::now();
    const auto r = w.RunStatus();
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    waited += std::chrono::steady_clock::now() - askedAt >= 2s ? 1 : 0;
    answered += r.status == 0 || r.status == 1 ? 1 : 0;
    {
      std::lock_guard l(mu);
      ++goodAnswers;
    }
    asked.notify_all();
    double sum = 0;
    for (const auto& [name, s] : testkit::DeliveredSeries(w.recordFile(), "it.deliv.")) sum += s.sum;
    return sum >= 10;
  };
  bool done = false;
  for (auto limit = std::chrono::steady_clock::now() + 150s; !done && std::chrono::steady_clock::now() < limit;) {
    done = delivered();
  }
  {
    std::lock_guard l(mu);
    stop = true;
  }
  asked.notify_all();
  hostile.join();
  EXPECT_TRUE(done) << "the traffic was not delivered";
  EXPECT_GT(answered, 0);
  // A busy machine may hold up a few (the whole-process tests run side by side).
  EXPECT_LE(waited, answered / 10) << "good clients waited for the hostile ones";
  j = statusOf(w);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["api"]["state"], "up");
  EXPECT_EQ(j["api"]["last_post"]["status"], 200);
  EXPECT_GE(j["api"]["posts_total"].get<int>(), 1);
  EXPECT_EQ(j["api"]["failures_total"], 0);
  EXPECT_EQ(j["listeners"][2]["total"]["observations"], 10);

  // No daemon: exit 2, naming the socket; the daemon removed it on its way out.
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0) << d->Output();
  const auto none = w.RunStatus();
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "no daemon answers on the control socket " + w.controlSocket() + " (connect: No such file or directory)\n");
}

// A control socket whose directory does not exist: one WARN, and the daemon
// runs without it.
TEST(Status, ADaemonRunsWithoutAControlDirectory) {
  DaemonWorld w(Programs());
  const std::string missing = w.dir() / "run/control.sock";
  auto d = w.StartAndWait(kHostId, {"--control-socket", missing});
  ASSERT_NE(w.textPort(), 0) << d->Output();
  // Said once the tasks run, after the start line.
  EXPECT_TRUE(d->WaitFor("running without it")) << d->Output();
  EXPECT_TRUE(d->Running());
  const std::string out = d->Output();
  EXPECT_EQ(countOf(out, "] control socket: cannot use dir for socket " + missing + " : stat " + w.dir().path() +
                             "/run: No such file or directory; running without it"),
            1u)
      << out;
  EXPECT_NE(out.find("[WARN] pid["), std::string::npos) << out;
}

// `top` on a terminal shows the rates of the traffic it sees, refreshed every
// second, and ends on q.
TEST(Status, TopShowsRatesAndEndsOnQ) {
  DaemonWorld w(Programs());
  auto d = w.StartAndWait(kHostId);
  ASSERT_NE(w.textPort(), 0) << d->Output();
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop.load()) {
      (void)w.SendText("1 it.top 1 c\n1 it.top 1 c");
      std::this_thread::sleep_for(10ms);  // some 200 observations a second
    }
  });
  ChildOptions o;
  o.collect = ChildOptions::Collect::kTerminal;
  ChildProcess top(w.programs().daemon, {"top", "--control-socket", w.controlSocket()}, o);
  // About three seconds of frames (this test is about real time): each one
  // clears the screen first.
  const bool frames = top.WaitUntil([](const std::string& s) { return countOf(s, "\x1b[2J") >= 4; }, 10s);
  stop.store(true);
  traffic.join();
  ASSERT_TRUE(frames) << top.Output();
  const std::string screen = top.Output().substr(top.Output().rfind("\x1b[2J"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(screen, m, std::regex(R"(\ntext +([0-9.]+) +\[(#*) *\])"))) << screen;
  EXPECT_GT(std::stod(m[1]), 0) << screen;
  EXPECT_FALSE(m[2].str().empty()) << screen;  // its bar against the recent peak
  for (const char* part : {"obs/s", "losses/s", "series", "posts/min", "backlog", "last post"}) {
    EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
  }
  const auto typed = std::chrono::steady_clock::now();
  ASSERT_TRUE(top.Type("q"));
  EXPECT_EQ(ExitStatus(top.Wait()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - typed, 2s);
}

}  // namespace
}  // namespace rdz::it
