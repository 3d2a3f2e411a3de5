#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "testkit/daemon_testing.h"

namespace rdz::testkit {

// Returns nothing until the whole line is there: the pattern ends in a newline, so a line still
// being written does not match and a caller polling the output simply tries again. The three
// captures are the text address, the binary address and the socket path, in that order.
std::optional<StartLine> FindStartLine(const std::string& output) {
  // Addresses hold no blank; the socket path is the rest up to the bracket.
  static const std::regex kLine(R"(^ starting on \[([^ \]]*) ([^ \]]*) ([^\]\n]*)\], sending to [^\n]*\n)");
  auto at = output.find(" starting on [");
  if (at == std::string::npos) return std::nullopt;
  // Cut down to the one line, so the regex does not run over all the output collected so far.
  const std::string rest = output.substr(at, output.find('\n', at) - at + 1);
  std::smatch m;
  if (!std::regex_search(rest, m, kLine)) return std::nullopt;
  return StartLine{m[1], m[2], m[3]};
}

int PortOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return 0;
  return std::atoi(addr.c_str() + colon + 1);
}

// Folds a wait status into one number: an exit code stays 0 to 255, death by a signal is its
// negative (SIGKILL gives -9), and -1000 lies outside both ranges.
int ExitStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1000;
}

namespace {

// Calls f(name, series) for every series whose name starts with `prefix` in
// every series post the API took (answered 200).
template <class F>
void forEachDelivered(const std::string& recordFile, const std::string& prefix, F f) {
  std::ifstream in(recordFile);
  for (std::string line; std::getline(in, line);) {
    // Parses without exceptions: the API may still be writing its last line, and a half-written
    // one is skipped here and read whole on a later call.
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_discarded() || r.value("kind", "") != "series" || r.value("status", 0) != 200) continue;
    // On a record without a body this yields null, which the array check below drops.
    const auto& body = r["body"];
    if (!body.is_array()) continue;
    for (const auto& host : body) {
      if (!host.contains("metrics")) continue;
      for (const auto& m : host["metrics"]) {
        std::string name = m.value("name", "");
        if (name.rfind(prefix, 0) == 0) f(name, m);
      }
    }
  }
}

}  // namespace

// Adds up the points of a series over all its posts, so a series sent in three posts of one point
// each has points 3. A prefix that matches nothing gives an empty map.
std::map<std::string, SeriesTotal> DeliveredSeries(const std::string& recordFile, const std::string& prefix) {
  std::map<std::string, SeriesTotal> out;
  forEachDelivered(recordFile, prefix, [&](const std::string& name, const nlohmann::json& m) {
    auto& t = out[name];
    for (const auto& p : m["points"]) {
      ++t.points;
      t.sum += p["Y"].get<double>();
    }
  });
  return out;
}

// Counts the points per absolute second: a post with startts 1000 and X values 0 and 10 adds one
// each to seconds 1000 and 1010. A count above 1 means that several delivered points of the series
// fell on the same second.
std::map<std::string, std::map<uint32_t, int>> DeliveredSeconds(const std::string& recordFile,
                                                                const std::string& prefix) {
  std::map<std::string, std::map<uint32_t, int>> out;
  forEachDelivered(recordFile, prefix, [&](const std::string& name, const nlohmann::json& m) {
    const uint32_t start = m.value("startts", 0u);
    auto& seconds = out[name];
    for (const auto& p : m["points"]) ++seconds[start + p["X"].get<uint32_t>()];
  });
  return out;
}

// With the error code, a directory that cannot be opened gives an end iterator, so one not yet
// created counts as 0 units.
size_t SpoolUnits(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.path().extension() == ".unit" ? 1 : 0;
  return n;
}

DaemonWorld::DaemonWorld(DaemonPrograms programs, std::vector<std::string> apiFlags, std::string token)
    : programs_(std::move(programs)), token_(std::move(token)) {
  // Every request is printed too: tests wait on those lines.
  std::vector<std::string> args = {"--record", recordFile()};
  if (!token_.empty()) args.insert(args.end(), {"--token", token_});
  args.insert(args.end(), apiFlags.begin(), apiFlags.end());
  api_ = std::make_unique<StandinProcess>(programs_.api, args);
}

// Port 0 lets the kernel pick free ports, so worlds running side by side do not collide. The real
// ports are known only from the start line.
std::vector<std::string> DaemonWorld::Args(uint64_t hostId) const {
  return {"--api-token",         token_,
          "--host-id",           std::to_string(hostId),
          "--api-uri",           api_->url() + "/api",
          "--aggr-uri",          "127.0.0.1:0",
          "--aggr-bin-uri",      "127.0.0.1:0",
          "--aggr-unix-bin-uri", unixSocket(),
          "--save-file",         stateFile(),
          "--lock-dir",          dir_.path(),
          "--log-type",          "stderr",
          "--control-socket",    controlSocket(),
          "--config-file",       ""};
}

std::unique_ptr<ChildProcess> DaemonWorld::Start(uint64_t hostId, const std::vector<std::string>& extra) const {
  auto args = Args(hostId);
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(programs_.daemon, args);
}

std::unique_ptr<ChildProcess> DaemonWorld::StartAndWait(uint64_t hostId, const std::vector<std::string>& extra) {
  // Cleared first, so a start that fails does not leave the ports of an earlier daemon behind.
  textPort_ = binPort_ = 0;
  auto d = Start(hostId, extra);
  // The start line comes after the configuration fetch, the check-in and
  // the startup event, once the listeners are bound.
  std::optional<StartLine> line;
  // Keeps the parsed line as a side effect of the test, so it need not be searched for again after
  // the wait.
  auto started = [&](const std::string& out) { return (line = FindStartLine(out)).has_value(); };
  // After the time-out the child is still returned, with both ports 0, so the caller can look at
  // its output.
  if (!d->WaitUntil(started, std::chrono::seconds(20))) return d;
  textPort_ = PortOf(line->textAddr);
  binPort_ = PortOf(line->binAddr);
  return d;
}

int64_t DaemonWorld::SendCounters(const std::string& mode, const std::string& prefix, int series, int passes) const {
  return SendCounters(Traffic{mode, prefix, series, passes});
}

// Returns the number of observations the generator reports, or -1 if it failed, dropped anything
// or printed no count. Blocks until the generator has made its passes and ended. A mode other than
// "text" and "bin" goes to the Unix socket.
int64_t DaemonWorld::SendCounters(const Traffic& t) const {
  std::string addr = t.mode == "text"  ? "127.0.0.1:" + std::to_string(textPort_)
                     : t.mode == "bin" ? "127.0.0.1:" + std::to_string(binPort_)
                                       : unixSocket();
  ChildProcess gen(programs_.traffic, {"--mode",         t.mode,
                                       "--addr",         addr,
                                       "--hosts",        "1",
                                       "--series",       std::to_string(t.series),
                                       "--types",        "c",
                                       "--per-datagram", "10",
                                       "--rate",         std::to_string(t.rate),
                                       "--duration",     "600s",
                                       "--passes",       std::to_string(t.passes),
                                       "--prefix",       t.prefix});
  int st = gen.Wait();
  std::string out = gen.Output();
  // The blanks on both sides make this match the whole field, with a value of exactly 0.
  if (ExitStatus(st) != 0 || out.find(" dropped=0 ") == std::string::npos) return -1;
  auto pos = out.find("observations=");
  if (pos == std::string::npos) return -1;
  // 13 is the length of "observations="; stoll stops at the first character after the digits.
  return std::stoll(out.substr(pos + 13));
}

DaemonWorld::StatusRun DaemonWorld::RunStatus(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"status", "--control-socket", controlSocket()};
  all.insert(all.end(), args.begin(), args.end());
  ChildOptions o;
  // Kept apart so that a test can check the command's answer and its complaints separately.
  o.collect = ChildOptions::Collect::kSeparately;
  ChildProcess status(programs_.daemon, all, o);
  StatusRun r;
  r.status = ExitStatus(status.Wait());
  r.out = status.Output();
  r.err = status.ErrorOutput();
  return r;
}

// True only if the API answered 200; a failed connect or a short send leaves the answer empty and
// so gives false.
bool DaemonWorld::SetApiFaults(const std::string& json) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(PortOf(api_->url())));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "POST /api/_control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
    // Asking the server to close the connection is what ends the read loop below, which has no
    // other notion of where the answer stops.
    req += "Connection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// True means that the kernel took the whole datagram, not that the daemon has read it; UDP gives
// no such answer.
bool DaemonWorld::SendText(const std::string& datagram) const {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(textPort_));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
  return n == static_cast<ssize_t>(datagram.size());
}

// Waits for at least `series` series whose sums together reach `sum`: for 2 and 30, sums of 10 and
// 20 will do. Returns what the last look found even when the time ran out, so the caller must
// check it.
std::map<std::string, SeriesTotal> DaemonWorld::WaitDelivered(const std::string& prefix, size_t series, double sum,
                                                              std::chrono::milliseconds limit) {
  std::map<std::string, SeriesTotal> got;
  // The API's output is ignored here; it only prompts another look at the record file, which is
  // read anew each time.
  auto complete = [&](const std::string&) {
    got = DeliveredSeries(recordFile(), prefix);
    double total = 0;
    for (const auto& [name, t] : got) total += t.sum;
    return got.size() >= series && total >= sum;
  };
  api_->WaitUntil(complete, limit);
  return got;
}

}  // namespace rdz::testkit
