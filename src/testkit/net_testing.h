// Test peers for the network tests: real proxies (microsocks, tinyproxy)
// started on loopback, raw TCP servers with scripted behaviour, a
// self-signed certificate, and in-memory connections.
//
// Everything here starts on a free loopback port and stops in its
// destructor, so tests may run in parallel processes. Raw servers bind port
// 0 and keep their listener; the proxies take a port that was free a moment
// ago and are started again on another one when they cannot listen.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/conn.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::testkit {

using net::Conn;
using net::Deadline;
using net::Dialer;
using net::SharedConn;

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitAccepting(int port, int timeoutMs = 5000);

// A port that was free a moment ago.
int FreePort();

// Finds a program on PATH or in /usr/sbin; empty when missing.
std::string FindProgram(const std::string& name);

// microsocks on loopback, with credentials when user is not empty.
class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& password);
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  bool ok_ = false;
};

// tinyproxy on loopback with basic authentication when user is not empty;
// CONNECT allowed to any port.
class Tinyproxy {
 public:
  Tinyproxy(const std::string& user, const std::string& password);
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string url(const std::string& userinfo = "") const;
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  bool ok_ = false;
};

// A TCP server on 127.0.0.1 that runs `handler` for every accepted
// connection on a thread of its own. The handler gets the descriptor; it is
// closed when the handler returns. Stop (also at destruction) shuts the
// listener and every open connection, so blocked handlers return.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler);
  ~RawServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  void Stop();

 private:
  void acceptLoop();
  std::function<void(int)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Helpers for raw handlers.
// Reads until the end of an HTTP head ("\r\n\r\n") and returns it ("" on EOF).
std::string ReadHead(int fd);
void SendAll(int fd, const std::string& data);

// A self-signed certificate (EC P-256) for the given DNS names and IPs.
struct Cert {
  std::string certPem;
  std::string keyPem;
};
Cert MakeSelfSignedCert(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);

// An in-memory connection: reads come from a script, writes are recorded.
// Read of the script's end returns "EOF"; `failWrites` makes writes fail.
class ScriptConn final : public Conn {
 public:
  explicit ScriptConn(std::string input) : input_(std::move(input)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> Write(const char* buf, size_t n) override;
  Status Close() override {
    closed = true;
    return OkStatus();
  }
  std::string LocalAddr() const override { return "mem:local"; }
  std::string RemoteAddr() const override { return "mem:remote"; }
  Status SetDeadline(Deadline) override { return OkStatus(); }
  Status SetReadDeadline(Deadline) override { return OkStatus(); }
  Status SetWriteDeadline(Deadline) override { return OkStatus(); }

  std::string written;
  bool closed = false;
  bool failWrites = false;
  size_t maxChunk = 1 << 20;  // bytes per Read at most
  // Bytes of the script read so far.
  size_t consumed() const { return pos_; }

 private:
  std::string input_;
  size_t pos_ = 0;
};

// Hands out connections to one scripted connection and keeps it, and what
// was dialed, for checks.
class ScriptDialer final : public Dialer {
 public:
  explicit ScriptDialer(std::string script) : conn(std::make_shared<ScriptConn>(std::move(script))) {}
  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override {
    ++dials;
    lastNetwork = network;
    lastAddress = address;
    return std::unique_ptr<Conn>(std::make_unique<SharedConn>(conn));
  }
  std::shared_ptr<ScriptConn> conn;
  int dials = 0;
  std::string lastNetwork, lastAddress;
};

}  // namespace rdz::testkit
