// rdz_traffic: sends synthetic metric traffic to the aggregator's listeners
// and reports what it sent.
//
//   rdz_traffic --mode text|bin|unix [--addr A] [--hosts N] [--series N]
//               [--types c,d,g,t | c:3,g:1] [--per-datagram N]
//               [--rate OBS_PER_S] [--duration 10s] [--passes N] [--prefix P]
//               [--cycle] [--first-host N] [--statsd]
//
// text: text lines over UDP (default 127.0.0.1:8032); bin: binary messages
// over UDP (default 127.0.0.1:8034); unix: framed binary messages on a Unix
// stream socket (default /var/run/norrith/ru-dedezorude/ipc.gob).
// Series s of host h is named "rdz.traffic.m<s>" (--prefix replaces
// "rdz.traffic.m") and sent from host id h+1 (h+N with --first-host N);
// its type comes from the mix, in turn. Counters send 1, timers 250ms,
// derivatives a total that grows every pass, gauges a positive value.
// Binary messages cannot carry timers: those series are sent as counters.
// --statsd (text only) writes each line in the statsd form that other
// collectors take, with the same names and values and no host:
// "name:1|c", "name:250|ms", "name:V|g"; statsd has no derivative type, so
// --types must then leave out d.
// --cycle builds the datagrams of one pass once and sends them over and
// over (values repeat, so use counters or gauges); it lets one sender reach
// rates that building every line would not allow.
// --rate 0 sends as fast as possible. --passes N stops after every series
// of every host was sent N times (or at the end of --duration, if sooner). Datagrams are cut at 4064 bytes of
// text or 7735 bytes of binary message.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "ingest/binary.h"
#include "ingest/server.h"
#include "telemetry/ts.h"

namespace {

using rdz::telemetry::Observation;

struct Options {
  std::string mode = "text";
  std::string addr;
  uint64_t hosts = 1;
  uint64_t firstHost = 1;
  uint64_t series = 100;
  std::string types = "c,d,g";
  uint64_t perDatagram = 10;
  double rate = 0;
  std::chrono::nanoseconds duration = std::chrono::seconds(10);
  std::string prefix = "rdz.traffic.m";
  uint64_t passes = 0;  // 0: until the duration ends
  bool cycle = false;
  bool statsd = false;
};

// Where the timestamp sits in a binary message header.
constexpr size_t kTsOffset = 12;

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr,
               "rdz_traffic: %s\nusage: rdz_traffic --mode text|bin|unix [--addr A] [--hosts N] [--series N]\n"
               "       [--types c,d,g,t|c:3,g:1] [--per-datagram N] [--rate OBS_PER_S] [--duration 10s]\n"
               "       [--passes N] [--prefix NAME] [--cycle] [--first-host N] [--statsd]\n",
               msg.c_str());
  std::exit(2);
}

uint64_t parseCount(const std::string& flag, const std::string& v, uint64_t min) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < min || v[0] == '-') usage("bad value for " + flag + ": " + v);
  return n;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  rdz::tools::Args args(argc, argv, usage);
  while (args.Next()) {
    const std::string& a = args.Flag();
    if (a.rfind("--", 0) != 0) usage("unexpected argument " + a);
    if (a == "--cycle") {
      o.cycle = true;
      continue;
    }
    if (a == "--statsd") {
      o.statsd = true;
      continue;
    }
    const std::string v = args.Value();
    if (a == "--mode") {
      o.mode = v;
    } else if (a == "--addr") {
      o.addr = v;
    } else if (a == "--hosts") {
      o.hosts = parseCount(a, v, 1);
    } else if (a == "--first-host") {
      o.firstHost = parseCount(a, v, 0);
    } else if (a == "--series") {
      o.series = parseCount(a, v, 1);
    } else if (a == "--types") {
      o.types = v;
    } else if (a == "--per-datagram") {
      o.perDatagram = parseCount(a, v, 1);
    } else if (a == "--rate") {
      char* end = nullptr;
      o.rate = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(o.rate >= 0)) usage("bad value for --rate: " + v);
    } else if (a == "--prefix") {
      if (v.empty()) usage("empty --prefix");
      o.prefix = v;
    } else if (a == "--passes") {
      o.passes = parseCount(a, v, 1);
    } else if (a == "--duration") {
      auto d = rdz::base::ParseDuration(v);
      if (!d || d->count() <= 0) usage("bad value for --duration: " + v);
      o.duration = *d;
    } else {
      usage("unknown flag " + a);
    }
  }
  if (o.mode != "text" && o.mode != "bin" && o.mode != "unix") usage("unknown mode " + o.mode);
  if (o.statsd && o.mode != "text") usage("--statsd needs --mode text");
  if (o.addr.empty()) {
    o.addr = o.mode == "text"  ? "127.0.0.1:8032"
             : o.mode == "bin" ? "127.0.0.1:8034"
                               : "/var/run/norrith/ru-dedezorude/ipc.gob";
  }
  return o;
}

// The type of each series, in turn from the weighted mix.
std::vector<char> parseMix(const std::string& mix) {
  std::vector<char> out;
  size_t pos = 0;
  while (pos <= mix.size()) {
    size_t comma = mix.find(',', pos);
    std::string item = mix.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? mix.size() + 1 : comma + 1;
    if (item.empty()) continue;
    char t = item[0];
    if (t != 'c' && t != 'd' && t != 'g' && t != 't') usage("unknown type in --types: " + item);
    uint64_t w = 1;
    if (item.size() > 1) {
      if (item[1] != ':') usage("bad --types item: " + item);
      w = parseCount("--types", item.substr(2), 1);
      if (w > 1000) usage("weight above 1000 in --types: " + item);
    }
    out.insert(out.end(), w, t);
  }
  if (out.empty()) usage("empty --types");
  return out;
}

int openUDP(const std::string& addr) {
  auto hp = rdz::SplitHostPort(addr);
  if (!hp) usage(hp.error().message());
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); e != 0) usage(addr + ": " + gai_strerror(e));
  int fd = socket(res->ai_family, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) usage(addr + ": " + std::strerror(errno));
  freeaddrinfo(res);
  return fd;
}

int openUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) usage("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    usage(path + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options opt = parseArgs(argc, argv);
  const std::vector<char> mix = parseMix(opt.types);
  if (opt.statsd && std::find(mix.begin(), mix.end(), 'd') != mix.end()) {
    usage("--statsd: statsd has no derivative type; leave d out of --types");
  }
  const bool text = opt.mode == "text";
  const bool stream = opt.mode == "unix";
  const size_t maxBytes = text ? rdz::ingest::kTextBufferSize : rdz::ingest::kBinBufferSize;
  int fd = stream ? openUnix(opt.addr) : openUDP(opt.addr);

  uint64_t pass = 0, host = 0, series = 0;  // the next series to send
  uint64_t datagrams = 0, observations = 0, bytes = 0, dropped = 0;
  uint64_t paced = 0;  // observations built, sent or not: the rate applies to them
  std::string dgram;
  std::vector<Observation> recs;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + opt.duration;
  // Builds the next datagram into dgram and returns its observation count.
  auto build = [&]() -> uint64_t {
    uint64_t n = 0;
    dgram.clear();
    recs.clear();
    size_t binSize = rdz::ingest::kBinHeaderLen;
    const uint64_t h = opt.firstHost + host;
    while (n < opt.perDatagram) {
      const char type = mix[series % mix.size()];
      std::string name = opt.prefix + std::to_string(series);
      double value = type == 'd'   ? static_cast<double>(pass * 10 + series % 7)
                     : type == 'g' ? static_cast<double>(1 + (pass + series) % 100)
                                   : 1;
      if (text) {
        std::string line;
        if (opt.statsd) {
          line = type == 't' ? rdz::Sprintf("%s:250|ms\n", name) : rdz::Sprintf("%s:%g|%c\n", name, value, type);
        } else {
          line = type == 't' ? rdz::Sprintf("%d %s 250ms t\n", h, name)
                             : rdz::Sprintf("%d %s %g %c\n", h, name, value, type);
        }
        if (dgram.size() + line.size() > maxBytes) break;
        dgram += line;
      } else {
        if (binSize + rdz::ingest::kBinRecordHeaderLen + name.size() > maxBytes) break;
        binSize += rdz::ingest::kBinRecordHeaderLen + name.size();
        recs.push_back(Observation{0, std::move(name), value, static_cast<uint8_t>(type == 't' ? 'c' : type), 0, 0});
      }
      ++n;
      if (++series == opt.series) {
        series = 0;
        if (++host == opt.hosts) {
          host = 0;
          ++pass;
        }
        break;  // a datagram carries one host
      }
    }
    if (!text) rdz::ingest::EncodeObservationsBin(h, rdz::telemetry::Now(), recs, dgram);
    return n;
  };
  // --cycle: one pass is built once and then sent again and again, so the
  // sender spends its time in send(); binary messages get the current time.
  std::vector<std::pair<std::string, uint64_t>> cycle;
  if (opt.cycle) {
    while (pass == 0) {
      uint64_t n = build();
      cycle.emplace_back(dgram, n);
    }
    pass = 0;
  }
  size_t next = 0;  // the next datagram of the cycle
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end || (opt.passes > 0 && pass >= opt.passes)) break;
    if (opt.rate > 0) {
      auto due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::duration<double>(static_cast<double>(paced) / opt.rate));
      if (due >= end) break;
      if (due > now) std::this_thread::sleep_until(due);
    }
    // One datagram (or stream message) of up to perDatagram observations of
    // one host.
    uint64_t n;
    const std::string* out = &dgram;
    if (opt.cycle) {
      auto& [d, cn] = cycle[next];
      if (!text) {
        const uint32_t ts = static_cast<uint32_t>(rdz::telemetry::Now());
        const char be[4] = {static_cast<char>(ts >> 24), static_cast<char>(ts >> 16), static_cast<char>(ts >> 8),
                            static_cast<char>(ts)};
        d.replace(kTsOffset, 4, be, 4);
      }
      out = &d;
      n = cn;
      if (++next == cycle.size()) {
        next = 0;
        ++pass;
      }
    } else {
      n = build();
    }
    paced += n;
    const std::string& msg = *out;
    ssize_t sent = stream ? send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) : send(fd, msg.data(), msg.size(), 0);
    if (sent < 0) {
      if (!stream && (errno == ECONNREFUSED || errno == ENOBUFS)) {  // nobody listening / queue full
        ++dropped;
        continue;
      }
      std::fprintf(stderr, "rdz_traffic: send: %s\n", std::strerror(errno));
      break;
    }
    if (stream && static_cast<size_t>(sent) != msg.size()) {
      // Finish a partly written stream message so the framing stays intact.
      size_t off = static_cast<size_t>(sent);
      while (off < msg.size()) {
        ssize_t m = send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (m < 0) {
          std::fprintf(stderr, "rdz_traffic: send: %s\n", std::strerror(errno));
          return 1;
        }
        off += static_cast<size_t>(m);
      }
    }
    ++datagrams;
    observations += n;
    bytes += out->size();
  }
  close(fd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s=%llu observations=%llu bytes=%llu dropped=%llu elapsed=%.3fs rate=%.0f obs/s\n",
              stream ? "messages" : "datagrams", static_cast<unsigned long long>(datagrams),
              static_cast<unsigned long long>(observations), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(dropped), secs,
              secs > 0 ? static_cast<double>(observations) / secs : 0.0);
  return 0;
}
