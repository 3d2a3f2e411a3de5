// Exit statuses and messages of start-up, and the process lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>

#include "programs.h"
#include "testkit/net_testing.h"

namespace rdz::it {
namespace {

using testkit::ChildProcess;
using testkit::ExitStatus;

// Every case is one run of the daemon that must end by itself, checked by exit status and a piece
// of its output. The failure cases start from the same full set of options with one thing changed,
// so that the change is what ends the run; the information options run alone and exit with 0.
TEST(ExitStatus, StartUpFailuresAndInformationOptions) {
  testkit::DaemonWorld w(Programs());
  const auto args = w.Args(11);
  // Nothing is expected to listen on a port that was just free, so the configuration fetch fails
  // and start-up ends with status 7.
  const std::string closedApi = "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/api";
  // Read whole, a named pipe would hold start-up until a writer came.
  const std::string fifo = w.dir() / "fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A copy, because the other cases still build on the unchanged args.
  auto badSyntax = args;
  // The third dash is the syntax error. The message must name the option but put <sensitive> in
  // place of the value, hence the check that hunter2 is absent.
  badSyntax.push_back("---api-token=hunter2");
  // For ("backlog", "-1") this gives: ] invalid value "-1" for flag -backlog: value out of range.
  // The leading bracket pins the message to the start of the text after a bracketed prefix.
  auto outOfRange = [](const std::string& option, const std::string& value) {
    return "] invalid value \"" + value + "\" for flag -" + option + ": value out of range";
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string text;
    std::string absent = {};  // a text the output must not hold
  } cases[] = {
      {"missing token", Without(args, "--api-token"), 3, "api-token flag required."},
      {"missing host id", With(args, "--host-id", "0"), 1, "host-id flag required."},
      {"bad proxy", With(args, "--proxy-uri", "myproxy:3128"), 4, "bad proxy: unknown scheme myproxy"},
      {"configuration fetch", With(args, "--api-uri", closedApi), 7, "failed to get config from the API:"},
      {"unknown log type", With(args, "--log-type", "Stderr"), 1, "illegal value for --log-type:Stderr"},
      {"bad socket name", With(args, "--aggr-unix-bin-uri", w.dir() / "ipc.sock"), 1,
       "binary UDS uri must start with / and end in .gob: " + (w.dir() / "ipc.sock")},
      {"no listener", With(With(With(args, "--aggr-uri", ""), "--aggr-bin-uri", ""), "--aggr-unix-bin-uri", ""), 1,
       "no listening URIs"},
      {"parse error", With(args, "--backlog", "many"), 1, "invalid value \"many\" for flag -backlog: parse error"},
      {"compression level", With(args, "--compression-level", "42"), 1, outOfRange("compression-level", "42")},
      {"profiling interval", With(args, "--profiling", "cpu/1ns"), 1, outOfRange("profiling", "cpu/1ns")},
      {"log size in bytes", With(args, "--log-max-size", "9223372036855"), 1,
       outOfRange("log-max-size", "9223372036855")},
      {"backlog", With(args, "--backlog", "2147483647"), 1, outOfRange("backlog", "2147483647")},
      {"backlog extra", With(args, "--backlog-extra", "-1"), 1, outOfRange("backlog-extra", "-1")},
      {"configuration file a named pipe", With(args, "--config-file", fifo), 1,
       "read " + fifo + ": a named pipe, not a configuration file"},
      {"bad syntax around a secret", badSyntax, 1, "bad flag syntax: ---api-token=<sensitive>", "hunter2"},
      {"help", {"--help"}, 0, "api-token"},
      {"help-secret", {"--help-secret"}, 0, "dump-secret"},
      {"version", {"--version"}, 0, "0.1.0"},
      {"license", {"--license"}, 0, "Apache License, Version 2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess d(Programs().daemon, c.args);
    EXPECT_EQ(ExitStatus(d.Wait()), c.status);
    EXPECT_NE(d.Output().find(c.text), std::string::npos) << d.Output();
    // Without this guard the cases that leave absent empty would fail, since find() locates an
    // empty text at position 0 of any output.
    if (!c.absent.empty()) {
      EXPECT_EQ(d.Output().find(c.absent), std::string::npos) << d.Output();
    }
  }
}

TEST(ExitStatus, OneInstancePerHostId) {
  testkit::DaemonWorld w(Programs());
  auto first = w.StartAndWait(12);
  // The second start has to come after this point; started together, either process could get the
  // lock and the other be refused.
  ASSERT_TRUE(first->WaitFor("starting on")) << first->Output();

  // The same host id: the lock is held.
  ChildProcess second(Programs().daemon, w.Args(12));
  EXPECT_EQ(ExitStatus(second.Wait()), 5);
  EXPECT_NE(second.Output().find("another instance appears to be running\n"), std::string::npos) << second.Output();

  // Another host id (on listeners of its own) takes its own lock and runs.
  testkit::DaemonWorld other(Programs());
  // The lock directory is the first world's, not the one of `other`, so that the differing host
  // ids (12 and 13) keep the two apart rather than separate directories.
  auto third = std::make_unique<ChildProcess>(Programs().daemon, With(other.Args(13), "--lock-dir", w.dir().path()));
  ASSERT_TRUE(third->WaitFor("sent agent startup event to API", std::chrono::seconds(20))) << third->Output();

  // Status 0 from both also shows that the refused second start did not disturb the first
  // instance.
  for (auto* d : {first.get(), third.get()}) {
    d->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(d->Wait()), 0) << d->Output();
  }
}

// A start-up held by an API that never answers the configuration fetch
// still ends at once on a stop signal, and says where it was.
TEST(ExitStatus, StopSignalDuringStartUp) {
  testkit::DaemonWorld w(Programs(), {"--stall-kind", "config", "--stall-next", "1"});
  ChildProcess d(Programs().daemon, w.Args(14));
  // The signal must not go out before the request has reached the API, or the stop could hit an
  // earlier step and the message would name that one.
  ASSERT_NE(w.api().WaitFor("config -> stalling").find("config -> stalling"), std::string::npos) << d.Output();
  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  // A stop during start-up counts as a failed start: status 1, where a running daemon stopped by
  // the same signal exits with 0.
  EXPECT_EQ(ExitStatus(d.Wait()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_THAT(d.Output(), ::testing::ContainsRegex(R"(\[FATAL\] .*start-up stopped by signal \(terminated\) while )"
                                                   R"(fetching the configuration from the API)"));
}

}  // namespace
}  // namespace rdz::it
