// Ingest benchmarks: decoder cost per text line and per binary record, and
// listener throughput next to a minimal drain loop that receives the same
// datagrams in the same run (ratio = listener / drain; these machines are
// shared and noisy, so only the ratio is comparable between runs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ingest/binary.h"
#include "ingest/server.h"
#include "ingest/text_line.h"

namespace {

using namespace std::chrono_literals;
using rdz::ingest::Incoming;
using rdz::telemetry::Batch;
using rdz::telemetry::Observation;

// A typical line: host, a 30-character name, a decimal value, a type.
const std::string kName30 = "db.queries.select_user_by_id.t";  // 30 chars
const std::string kLine = "1234567 " + kName30 + " 123.456 g";

std::string textDatagram(size_t maxBytes) {
  std::string d;
  for (int i = 0;; ++i) {
    std::string l = "1234567 db.queries.select_user_by_id." + std::to_string(100 + i % 900) + " 123.456 g\n";
    if (d.size() + l.size() > maxBytes) break;
    d += l;
  }
  return d;
}

std::string binaryDatagram(size_t maxBytes, size_t* records) {
  std::vector<Observation> obs;
  size_t size = rdz::ingest::kBinHeaderLen;
  for (int i = 0;; ++i) {
    Observation o{0, "db.queries.select_user_by_i" + std::to_string(100 + i % 900), 123.456, 'c', 0, 0};
    if (size + 10 + o.Name.size() > maxBytes) break;
    size += 10 + o.Name.size();
    obs.push_back(o);
  }
  std::string out;
  rdz::ingest::EncodeObservationsBin(42, 1600000000, obs, out);
  *records = obs.size();
  return out;
}

void BM_DecodeTextLine(benchmark::State& state) {
  Observation o;
  for (auto _ : state) {
    auto err = rdz::ingest::DecodeProtoLineInto(kLine, o);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTextLine);

// Splits a text datagram and decodes its lines into batch, as the listener
// does (without the clock).
void decodeTextInto(std::string_view d, Batch& batch) {
  rdz::telemetry::ObservationView o;
  size_t pos = 0;
  while (pos < d.size()) {
    size_t nl = d.find('\n', pos);
    if (nl == std::string::npos) nl = d.size();
    if (rdz::ingest::DecodeProtoLineView(d.substr(pos, nl - pos), o).ok()) batch.push_back(o);
    pos = nl + 1;
  }
}

// The listener's path for one full datagram: split, decode into a new batch.
void BM_DecodeTextDatagram(benchmark::State& state) {
  const std::string d = textDatagram(rdz::ingest::kTextBufferSize);
  size_t lines = 0;
  for (auto _ : state) {
    Batch batch;
    batch.reserve(static_cast<size_t>(std::count(d.begin(), d.end(), '\n')) + 1, d.size());
    decodeTextInto(d, batch);
    lines = batch.size();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DecodeTextDatagram);

// One full message into a batch that has its storage already (as a
// listener's batch has after its reserve): the decoder alone.
void BM_DecodeBinaryMessage(benchmark::State& state) {
  size_t records = 0;
  const std::string msg = binaryDatagram(rdz::ingest::kBinBufferSize, &records);
  Batch b;
  b.reserve(records, msg.size());
  for (auto _ : state) {
    b.clear();
    auto err = rdz::ingest::decodeObservationsBin(msg, b);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_DecodeBinaryMessage);

// Sends the datagram to port as fast as it can until stopped.
class Blaster {
 public:
  Blaster(uint16_t port, const std::string& dgram) : thread_([this, port, dgram] { run(port, dgram); }) {}
  ~Blaster() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(uint16_t port, const std::string& dgram) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    constexpr int kN = 32;
    iovec iov[kN];
    mmsghdr msgs[kN] = {};
    for (int i = 0; i < kN; ++i) {
      iov[i] = {const_cast<char*>(dgram.data()), dgram.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_.load(std::memory_order_relaxed)) sendmmsg(fd, msgs, kN, 0);
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// Datagrams per second a bare recvmmsg loop takes off a socket.
double drainRate(double seconds, const std::string& dgram) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int rcvbuf = 4 << 20;  // as the listener below
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  constexpr int kN = 32;
  std::vector<char> buf(kN * 8192);
  iovec iov[kN];
  mmsghdr msgs[kN] = {};
  for (int i = 0; i < kN; ++i) {
    iov[i] = {buf.data() + i * 8192, 8192};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t count = 0;
  Blaster b(ntohs(sa.sin_port), dgram);
  auto warm = std::chrono::steady_clock::now() + 200ms;
  auto start = warm;
  auto end =
      warm + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  bool counting = false;
  for (;;) {
    int n = recvmmsg(fd, msgs, kN, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 10);
      n = 0;
    }
    auto now = std::chrono::steady_clock::now();
    if (!counting && now >= warm) {
      counting = true;
      start = now;
      count = 0;
    }
    count += static_cast<uint64_t>(n);
    if (now >= end) {
      end = now;
      break;
    }
  }
  close(fd);
  return static_cast<double>(count) / std::chrono::duration<double>(end - start).count();
}

// Observations per second one listener thread delivers to the incoming
// queue (a consumer thread drains it, as the accumulate task does).
double listenerRate(double seconds, const std::string& dgram, bool binary, double* cpuNsPerObs) {
  auto srv = rdz::ingest::UDPServer("udp", "127.0.0.1:0");
  if (!srv) return 0;
  (*srv)->SetReadBufferSize(4 << 20);
  Incoming in(rdz::ingest::kIncomingCapacity);
  std::atomic<uint64_t> obs{0};
  std::thread consumer([&] {
    while (auto b = in.Recv()) obs.fetch_add(b->size(), std::memory_order_relaxed);
  });
  std::atomic<double> recvCpu{0};
  std::thread receiver([&] {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    if (binary) {
      (*srv)->ReceiveGobMessages(in, nullptr);
    } else {
      (*srv)->ReceiveMessages(in, nullptr);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    recvCpu = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
  });
  double rate;
  {
    Blaster b(portOf((*srv)->Addr()), dgram);
    std::this_thread::sleep_for(200ms);
    uint64_t before = obs.load();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t after = obs.load();
    rate = static_cast<double>(after - before) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  (*srv)->Close();
  receiver.join();
  in.Close();
  consumer.join();
  if (cpuNsPerObs != nullptr) *cpuNsPerObs = recvCpu.load() * 1e9 / static_cast<double>(obs.load());
  return rate;
}

// CPU time per observation of decoding the datagram alone, 32 datagrams to
// a new batch as the listener takes them.
double bareDecodeNsPerObs(const std::string& dgram, bool binary) {
  constexpr int kCalls = 2000;
  constexpr int kPerCall = 32;
  uint64_t obs = 0;
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  size_t perDgram = 0;
  {
    Batch one;
    if (binary) {
      (void)rdz::ingest::decodeObservationsBin(dgram, one);
    } else {
      decodeTextInto(dgram, one);
    }
    perDgram = one.size();
  }
  for (int c = 0; c < kCalls; ++c) {
    Batch batch;
    batch.reserve(perDgram * kPerCall, dgram.size() * kPerCall);
    for (int i = 0; i < kPerCall; ++i) {
      if (binary) {
        (void)rdz::ingest::decodeObservationsBin(dgram, batch);
      } else {
        decodeTextInto(dgram, batch);
      }
    }
    obs += batch.size();
    benchmark::DoNotOptimize(batch);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double ns = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  return ns / static_cast<double>(obs);
}

// Alternates drain and listener phases so both see the same machine load.
void runThroughput(benchmark::State& state, const std::string& dgram, double obsPerDgram, bool binary) {
  double drain = 0, listener = 0, cpu = 0, bare = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      double c = 0;
      drain += drainRate(1.0, dgram) * obsPerDgram;
      listener += listenerRate(1.0, dgram, binary, &c);
      cpu += c / 2;
      bare += bareDecodeNsPerObs(dgram, binary) / 2;
    }
  }
  // The bare decode of the same datagrams on the same machine, and the
  // listener's CPU per observation relative to it.
  state.counters["decode_ns_per_obs"] = bare / static_cast<double>(state.iterations());
  state.counters["cpu_vs_decode"] = cpu / bare;
  // CPU time of the listener thread per delivered observation (receive,
  // decode and queue), independent of how busy the machine is.
  state.counters["listener_cpu_ns_per_obs"] = cpu / static_cast<double>(state.iterations());
  state.counters["drain_obs_per_s"] = drain / 2 / static_cast<double>(state.iterations());
  state.counters["listener_obs_per_s"] = listener / 2 / static_cast<double>(state.iterations());
  state.counters["ratio"] = listener / drain;
  state.counters["obs_per_dgram"] = obsPerDgram;
}

void BM_ListenerText1Line(benchmark::State& state) { runThroughput(state, kLine + "\n", 1, false); }
BENCHMARK(BM_ListenerText1Line)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListenerTextFull(benchmark::State& state) {
  std::string d = textDatagram(rdz::ingest::kTextBufferSize);
  double lines = static_cast<double>(std::count(d.begin(), d.end(), '\n'));
  runThroughput(state, d, lines, false);
}
BENCHMARK(BM_ListenerTextFull)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListenerBinaryFull(benchmark::State& state) {
  size_t records = 0;
  std::string d = binaryDatagram(rdz::ingest::kBinBufferSize, &records);
  runThroughput(state, d, static_cast<double>(records), true);
}
BENCHMARK(BM_ListenerBinaryFull)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
