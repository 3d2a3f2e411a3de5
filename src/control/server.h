// The control socket: a local, read-only endpoint on a Unix stream socket
// through which `status` and `top` read what the daemon is doing.
//
// One request a connection: a line of text ("status"), answered with one
// JSON document and a newline, after which the connection is closed. The
// server never lets a client slow the process down:
//  - it runs on one thread of its own and serves every connection from a
//    poll loop, so a client that does not read or write holds nothing but
//    its place;
//  - at most kMaxConnections are open at once; to take one more, the
//    server first serves the requests that have arrived, then closes the
//    oldest connection still without one (it has had longest to send it),
//    so a flood of idle connections cannot lock a good client out (a client
//    closed this way may try again: see Request in client.h);
//  - a request longer than kMaxRequestBytes is answered with an error, and
//    a connection that has not sent its request (or taken its answer)
//    kRequestTimeLimit after it was accepted is closed.
// Nothing a client sends changes the daemon: the answer function only reads.
//
// The socket file is made by ingest::ListenUnixSocket (mode 0600, its
// directory must exist and not be open to others, a stale socket is
// replaced) and removed by Close.
//
// Threading: Open and Close from one thread; the answer and every-second
// functions run on the server's thread, one call at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace rdz::control {

inline constexpr size_t kMaxConnections = 8;
inline constexpr size_t kMaxRequestBytes = 4096;
inline constexpr base::Duration kRequestTimeLimit = std::chrono::seconds(2);

// The answers to requests the server refuses itself.
inline constexpr std::string_view kTooLargeAnswer = R"({"error":"request too large"})";
inline constexpr std::string_view kTooSlowAnswer = R"({"error":"request timed out"})";

struct ServerOptions {
  // The socket's path.
  std::string path;
  // The socket file's mode (less the umask).
  mode_t mode = 0600;
  // The answer to one request (its line without the newline). Required.
  std::function<std::string(std::string_view request)> answer;
  // Called about once a second on the server's thread (the clock's
  // seconds); may be null.
  std::function<void()> everySecond;
  // Deadlines and the every-second call; null: the real clock.
  std::shared_ptr<base::Clock> clock;
};

class Server {
 public:
  // Listens on the path and starts the server's thread. Errors: those of
  // ingest::ListenUnixSocket, prefixed "control socket: ".
  static Result<std::unique_ptr<Server>> Open(ServerOptions options);
  // Closes the server (see Close).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the thread, closes every connection and removes the socket file.
  // Idempotent.
  void Close();

  // What the server did with its connections, since it was opened. Any
  // thread.
  struct Counts {
    uint64_t answered = 0;  // requests answered (an unknown one too)
    uint64_t tooLarge = 0;  // refused: longer than kMaxRequestBytes
    uint64_t tooSlow = 0;   // closed at kRequestTimeLimit
    uint64_t evicted = 0;   // closed to make room for a newer one
  };
  Counts counts() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rdz::control
