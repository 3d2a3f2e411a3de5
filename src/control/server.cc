#include "control/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ingest/unix_socket.h"

namespace rdz::control {

namespace {

using namespace std::chrono_literals;

// One client connection: what it sent so far, then what is left of its
// answer.
struct Conn {
  int fd = -1;
  base::MonoTime deadline;
  std::shared_ptr<base::Timer> timer;  // wakes the loop at the deadline
  std::string in;
  std::string out;
  size_t written = 0;
  bool answering = false;  // the answer is being written; nothing more is read
};

// Wakes the server's loop from the clock's timer threads. Held by the
// timers too, so a timer that fires while the server closes writes to a
// pipe that is still open.
struct Waker {
  int readFd = -1, writeFd = -1;
  std::atomic<bool> secondDue{false};
  ~Waker() {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
  }
  void wake() const {
    const char b = 0;
    (void)!::write(writeFd, &b, 1);  // a full pipe wakes the loop as well
  }
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  int listener = -1;
  std::shared_ptr<Waker> waker;
  std::thread thread;
  std::atomic<bool> quit{false};
  std::mutex timerMu;
  std::shared_ptr<base::Timer> secondTimer;  // guarded by timerMu
  std::list<Conn> conns;                     // oldest first; the server's thread only
  std::atomic<uint64_t> answered{0}, tooLarge{0}, tooSlow{0}, evicted{0};
  bool closed = false;

  void armSecond() {
    std::lock_guard l(timerMu);
    if (quit.load()) return;
    secondTimer = opts.clock->AfterFunc(1s, [w = waker] {
      w->secondDue.store(true);
      w->wake();
    });
  }

  void closeConn(std::list<Conn>::iterator it) {
    if (it->timer) it->timer->Stop();
    ::close(it->fd);
    conns.erase(it);
  }

  // Starts writing `answer` and the newline; the connection ends once it
  // is all written (or at its deadline).
  void answerWith(Conn& c, std::string_view answer) {
    c.out.assign(answer);
    c.out.push_back('\n');
    c.written = 0;
    c.answering = true;
    c.in.clear();
  }

  // Writes what the socket takes; true when the answer is all out.
  static bool flush(Conn& c) {
    while (c.written < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      return true;  // the peer is gone: nothing more to write
    }
    return true;
  }

  // Reads what has arrived; returns false when the connection is done.
  bool readFrom(Conn& c) {
    char buf[1024];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        // The end of the request without a newline: what came is the
        // request, when anything came.
        if (n == 0 && !c.in.empty()) return respond(c, c.in);
        return false;
      }
      c.in.append(buf, static_cast<size_t>(n));
      const size_t nl = c.in.find('\n');
      if (nl != std::string::npos && nl <= kMaxRequestBytes) {
        std::string request = c.in.substr(0, nl);
        if (!request.empty() && request.back() == '\r') request.pop_back();
        return respond(c, request);
      }
      if (c.in.size() > kMaxRequestBytes) {
        tooLarge.fetch_add(1, std::memory_order_relaxed);
        answerWith(c, kTooLargeAnswer);
        return !flush(c);
      }
    }
  }

  bool respond(Conn& c, const std::string& request) {
    answered.fetch_add(1, std::memory_order_relaxed);
    answerWith(c, opts.answer(request));
    return !flush(c);
  }

  // Frees a place for one more connection: first by serving the requests
  // that have come meanwhile, else by closing the oldest connection still
  // waiting for its request (or, when all are taking their answers, the
  // oldest of them).
  void makeRoom() {
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if (!it->answering && !readFrom(*it)) closeConn(it);
      it = next;
    }
    if (conns.size() < kMaxConnections) return;
    auto victim = std::find_if(conns.begin(), conns.end(), [](const Conn& c) { return !c.answering; });
    evicted.fetch_add(1, std::memory_order_relaxed);
    closeConn(victim != conns.end() ? victim : conns.begin());
  }

  void accept() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or an error the next round may not have
      }
      if (conns.size() >= kMaxConnections) makeRoom();
      Conn& c = conns.emplace_back();
      c.fd = fd;
      c.deadline = opts.clock->Monotonic() + kRequestTimeLimit;
      c.timer = opts.clock->AfterFunc(kRequestTimeLimit, [w = waker] { w->wake(); });
      // The request is usually there already.
      if (!readFrom(c)) closeConn(std::prev(conns.end()));
    }
  }

  void expire() {
    const base::MonoTime now = opts.clock->Monotonic();
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if (it->deadline <= now) {
        if (!it->answering) {
          tooSlow.fetch_add(1, std::memory_order_relaxed);
          answerWith(*it, kTooSlowAnswer);
          (void)flush(*it);
        }
        closeConn(it);
      }
      it = next;
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    while (!quit.load()) {
      fds.clear();
      fds.push_back(pollfd{waker->readFd, POLLIN, 0});
      fds.push_back(pollfd{listener, POLLIN, 0});
      for (const Conn& c : conns) fds.push_back(pollfd{c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
      if (quit.load()) break;
      if ((fds[0].revents & POLLIN) != 0) {
        char buf[64];
        while (::read(waker->readFd, buf, sizeof buf) > 0) {
        }
      }
      // The connections polled are the first fds.size() - 2 of the list:
      // those accepted below come after them.
      auto it = conns.begin();
      for (size_t i = 2; i < fds.size(); ++i) {
        auto next = std::next(it);
        if (fds[i].revents != 0) {
          const bool done = it->answering ? flush(*it) : !readFrom(*it);
          if (done) closeConn(it);
        }
        it = next;
      }
      if ((fds[1].revents & POLLIN) != 0) accept();
      expire();
      if (waker->secondDue.exchange(false)) {
        if (opts.everySecond) opts.everySecond();
        armSecond();
      }
    }
  }
};

Result<std::unique_ptr<Server>> Server::Open(ServerOptions options) {
  if (!options.clock) options.clock = base::RealClock();
  auto fd = ingest::ListenUnixSocket(options.path, ingest::UnixSocketSpec{options.mode, /*makeDirs=*/false});
  if (!fd) return Err("control socket: " + fd.error().message());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(*fd);
    ::unlink(options.path.c_str());
    return Err(std::string("control socket: pipe: ") + std::strerror(e));
  }
  // Accepting never waits: the loop accepts until the backlog is empty.
  (void)::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->listener = *fd;
  impl->waker = std::make_shared<Waker>();
  impl->waker->readFd = pipeFds[0];
  impl->waker->writeFd = pipeFds[1];
  Impl* self = impl.get();
  impl->armSecond();
  impl->thread = std::thread([self] { self->loop(); });
  pthread_setname_np(impl->thread.native_handle(), "control");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

void Server::Close() {
  Impl& s = *impl_;
  if (s.closed) return;
  s.closed = true;
  {
    std::lock_guard l(s.timerMu);
    s.quit.store(true);
    if (s.secondTimer) s.secondTimer->Stop();
  }
  s.waker->wake();
  s.thread.join();
  while (!s.conns.empty()) s.closeConn(s.conns.begin());
  ::close(s.listener);
  ::unlink(s.opts.path.c_str());
}

Server::Counts Server::counts() const {
  const Impl& s = *impl_;
  return Counts{s.answered.load(), s.tooLarge.load(), s.tooSlow.load(), s.evicted.load()};
}

}  // namespace rdz::control
