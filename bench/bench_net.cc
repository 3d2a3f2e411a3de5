// Costs of the HTTP/1.1 client path: parsing an answer, the read/write
// time-out wrapper, and a kept-alive request over loopback against the same
// exchange on a bare socket (the baseline measured in the same run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "net/dial.h"
#include "net/http_wire.h"
#include "net/transport.h"
#include "testkit/net_testing.h"

namespace {

using namespace std::chrono_literals;
using rdz::testkit::ScriptConn;

// Times response parsing and the time-out wrapper on a ScriptConn loaded with fixed bytes, then
// whole exchanges against a RawServer that sends kAnswer for each request head. Content-Length
// must equal the length of the body appended here, since the parser goes by the header.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Tue, 15 Dec 2026 07:00:00 GMT\r\n"
                            "Content-Length: 1024\r\n\r\n" +
                            std::string(1024, 'j');

void BM_ReadResponse(benchmark::State& state) {
  rdz::net::ReadLimits limits;
  for (auto _ : state) {
    // A new connection and an empty buffer on each pass keep bytes of one answer out of the next;
    // building them is part of the measured time.
    ScriptConn c(kAnswer);
    std::string buffer;
    bool saw = false, reusable = false;
    auto r = rdz::net::ReadResponse(c, buffer, false, limits, nullptr, &saw, &reusable);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kAnswer.size()));
}
BENCHMARK(BM_ReadResponse);

void BM_WrappedRead(benchmark::State& state) {
  bool wrapped = state.range(0) != 0;
  std::string data(1 << 20, 'x');
  char buf[4096];
  for (auto _ : state) {
    std::unique_ptr<rdz::net::Conn> c = std::make_unique<ScriptConn>(data);
    if (wrapped) c = rdz::net::WrapWithTimeouts(std::move(c), "{bench}", 30s);
    // Ends on a failed result, not on a zero count. One megabyte through 4096 bytes takes at least
    // 256 reads, which spreads the set-up cost.
    while (c->Read(buf, sizeof buf)) {
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_WrappedRead)->Arg(0)->Arg(1);

std::function<void(int)> answerEveryHead() {
  return [](int fd) {
    for (;;) {
      // An empty head ends the connection's loop. Only heads are consumed, so requests sent here
      // must have no body.
      if (rdz::testkit::ReadHead(fd).empty()) return;
      rdz::testkit::SendAll(fd, kAnswer);
    }
  };
}

// Baseline: the same request and answer bytes on a bare kept-open socket.
void BM_LoopbackBareSocket(benchmark::State& state) {
  rdz::testkit::RawServer srv(answerEveryHead());
  auto c = rdz::net::DialTcp(nullptr, "tcp", srv.addr(), {});
  const std::string req = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    (void)rdz::net::WriteAll(**c, req);
    // A read may return part of the answer; stopping early would leave the tail to the next pass.
    size_t got = 0;
    while (got < kAnswer.size()) got += *(*c)->Read(buf, sizeof buf);
  }
}
BENCHMARK(BM_LoopbackBareSocket)->UseRealTime();

void BM_LoopbackRoundTrip(benchmark::State& state) {
  rdz::testkit::RawServer srv(answerEveryHead());
  // Outlives the loop so that later passes can reuse the connection.
  rdz::net::Transport t({});
  for (auto _ : state) {
    rdz::net::Request r;
    r.url = "http://" + srv.addr() + "/x";
    auto res = t.RoundTrip(r);
    if (!res) state.SkipWithError(res.error().message().c_str());
  }
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
