// Listeners: the aggregator's inputs of metric data.
//
// A Server owns one socket. Its receive operation runs on a task (thread)
// of its own for the life of the listener, decodes what arrives and puts
// one Batch per receive call (up to 32 datagrams) or stream message on the
// shared incoming queue, waiting while the queue is full. Close may be called from any thread; it
// returns only after every receive operation and connection task of the
// listener has ended, so no batch is sent after Close returns. Close does
// not depend on the consumer: a receiver waiting for room in a full queue
// drops its batch when the listener closes.
//
//   UDPServer   text lines (ReceiveMessages) or binary messages
//               (ReceiveGobMessages), one batch per receive call of
//               up to 32 datagrams.
//   UnixServer  binary messages framed on a Unix stream socket, one task
//               per accepted connection, at most kMaxUnixConnections at
//               once (ReceiveGobMessages).
//
// Bad input is logged and dropped. A sender controls how much of it there
// is and what it holds, so each kind of such log line is written at most
// once a second per listener (the lines held back are counted on the next
// one written, see log/throttle.h), and the sender's bytes in it are shown
// in their printable form (base::Printable), one message to a line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_budget.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"
#include "telemetry/observation.h"

namespace rdz::ingest {

// Capacity of the incoming queue shared by all listeners (batches; a batch
// holds what one receive call took, up to 32 datagrams).
inline constexpr size_t kIncomingCapacity = 1024;
// The bytes the batches waiting in the incoming queue may hold together
// (full text batches would reach some 216 MB in a full queue). A batch that
// does not fit is dropped by its listener and counted.
inline constexpr size_t kIncomingMaxBytes = size_t{64} << 20;  // 64 MiB
// Receive buffer for text datagrams; longer datagrams are cut to it.
inline constexpr size_t kTextBufferSize = 4064;
// Connections a Unix listener serves at once; further ones are accepted and
// closed at once.
inline constexpr size_t kMaxUnixConnections = 256;
// The error text for a platform without Unix stream sockets (never on Linux).
inline constexpr std::string_view kSocketTypeNotSupported = "socket type not supported by OS";

using Incoming = Chan<telemetry::Batch>;

// A signal (capacity 0, only ever closed) that a listener closes when it
// stops.
using Closing = Chan<std::monostate>;

// For listener implementations: puts batch on out, waiting while out is full,
// unless closing is closed first, in which case the batch is dropped. Returns
// whether the batch was queued. With a budget, the batch's bytes are taken
// from it first: a batch that does not fit is dropped at once (kNoRoom),
// and the bytes of a batch dropped on close are given back.
enum class HandOverResult { kQueued, kClosed, kNoRoom };
HandOverResult HandOver(Incoming& out, telemetry::Batch&& batch, Closing& closing, base::ByteBudget* budget);
bool HandOver(Incoming& out, telemetry::Batch&& batch, Closing& closing);

// What a listener lost, counted since it was opened.
struct IngestLosses {
  uint64_t kernelDrops = 0;  // datagrams the kernel dropped (socket buffer full)
  uint64_t truncated = 0;    // datagrams cut to the receive buffer's size
  uint64_t queueFull = 0;    // datagrams or messages dropped: the incoming queue held too many bytes
  uint64_t badInput = 0;     // lines (text) or messages (binary) that did not decode
  uint64_t refusedConnections = 0;  // Unix connections closed at once: too many open
};

// What a listener took in, counted since it was opened.
struct IngestReceived {
  uint64_t datagrams = 0;     // datagrams (UDP) or stream messages (Unix) read, bad ones too
  uint64_t observations = 0;  // observations decoded from them
};

class Server {
 public:
  virtual ~Server() = default;

  // Stops the listener and waits for its receive tasks to end.
  virtual Status Close() = 0;
  // Receives binary messages until the listener is closed. logger may be
  // null (nothing is logged).
  virtual void ReceiveGobMessages(Incoming& out, log::Logger* logger) = 0;
  // Receives text lines until the listener is closed. logger may be null.
  virtual void ReceiveMessages(Incoming& out, log::Logger* logger) = 0;
  // Sets the socket receive buffer size in bytes and returns the size the
  // kernel granted, which is smaller when the process may not exceed the
  // system's cap (net.core.rmem_max) and `size` does; 0 when it cannot be
  // read. A Unix listener applies the size to each connection it accepts
  // and returns what a socket of its kind is granted.
  virtual int64_t SetReadBufferSize(int64_t size) = 0;
  // Bounds by bytes what this listener puts on the incoming queue (shared by
  // the listeners of that queue and given back by its consumer); null, the
  // default, bounds nothing. Set before the receive operation starts.
  virtual void SetIncomingBudget(base::ByteBudget* budget) = 0;
  // The bound address ("127.0.0.1:8032") or socket path.
  virtual std::string Addr() const = 0;
  // What was lost so far. A UDP listener reads the socket's drop count
  // here and once a second in its receive task, datagram or not, and logs
  // at WARN, at most once a minute and when a count grew, what was lost
  // since its previous such line:
  //   "ingest: %d datagrams dropped by the kernel, %d dropped with the
  //   incoming queue full and %d truncated on %s"
  // and on Close what is still unreported. A stream listener loses only
  // messages that find the incoming queue full of bytes, logged at most once
  // a minute (the lines held back counted on the next).
  virtual IngestLosses Losses() const = 0;
  // What was received so far. Any thread; never waits on the receivers.
  virtual IngestReceived Received() const = 0;
};

// "auto" (a "/..." address is "unix", anything else "udp"), "udp", "udp4",
// "udp6" or "unix". Any other network raises rdz::Panic
// "unsupported network type: <network>".
Result<std::unique_ptr<Server>> NewServer(std::string_view network, std::string_view address);

// Binds a UDP socket of the network ("udp", "udp4", "udp6") to address
// ("host:port", "[v6]:port", ":port"). Text datagrams are stamped with the
// wall-clock second of `clock` (null: the real clock), read once per datagram;
// its monotonic reading paces the log lines of bad input.
Result<std::unique_ptr<Server>> UDPServer(std::string_view network, std::string_view address,
                                          std::shared_ptr<base::Clock> clock = nullptr);

// Runs a Unix listener's connection task on a thread of its own, or throws
// (the task then never runs).
using TaskStarter = std::function<void(std::function<void()> task)>;

// Listens on a Unix stream socket at path (replacing a stale file, creating
// missing directories with mode 0755); the socket file gets mode 0700 less
// the umask. `clock` (null: the real clock) paces the log lines of accept
// errors (once a minute), bad messages, connection ends and refused
// connections (once a second). `start` (null: a detached std::thread) starts
// each connection's task; when it throws, that connection is closed and the
// listener goes on.
Result<std::unique_ptr<Server>> UnixServer(std::string_view path, std::shared_ptr<base::Clock> clock = nullptr,
                                           TaskStarter start = nullptr);

}  // namespace rdz::ingest
