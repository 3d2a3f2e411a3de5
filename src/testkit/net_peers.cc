/*
 * Gives network tests their peers on loopback: proxies run as child processes, a TCP server inside
 * the test process, a fresh certificate and a connection read from a string. The proxy
 * constructors take a free port, start the child and probe the port, up to three times, and leave
 * ok_ false when the program is missing or no attempt succeeds. RawServer's acceptor, its thread
 * per connection and Stop share open_ under mu_.
 */
#include "testkit/net_testing.h"

#include "log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rdz::testkit {

namespace {

// A proxy as a quiet child (its own output would only clutter the test
// log), stopped with SIGTERM.
std::unique_ptr<ChildProcess> startQuiet(std::vector<std::string> argv) {
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return std::make_unique<ChildProcess>(
      program, std::move(argv), ChildOptions{ChildOptions::Collect::kNothing, SIGTERM, std::chrono::seconds(2)});
}

}  // namespace

// Opens a new socket for each try, since one whose connect failed cannot be relied on for another.
// The successful probe is a real connection, so the peer sees a client that connects and closes at
// once.
bool WaitAccepting(int port, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (r == 0) return true;
    usleep(20000);
  }
  return false;
}

// Binds port 0, for which the kernel picks a free port, and reads the number back. The port is
// released again before the return, so another process can take it first; the proxy constructors
// therefore retry.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  std::string prog = FindProgram("microsocks");
  if (prog.empty()) return;
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {prog, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    child_ = startQuiet(argv);
    // Another process could have taken the port and answer the probe, so the child must also still
    // be running.
    ok_ = WaitAccepting(port_) && child_->Running();
  }
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
  std::string prog = FindProgram("tinyproxy");
  if (prog.empty()) return;
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort();
    std::string conf = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 30\n"
                       "MaxClients 20\n"
                       "Allow 127.0.0.1\n"
                       "LogLevel Info\n"
                       "LogFile \"" +
                       dir_.path() + "/tinyproxy.log\"\n" + "PidFile \"" + dir_.path() + "/tinyproxy.pid\"\n";
    // Started by root, the proxy switches to nobody; the chmod below lets that user create the log
    // and pid files in dir_.
    if (getuid() == 0) conf += "User nobody\nGroup nogroup\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    std::string path = dir_.Write("tinyproxy.conf", conf);
    chmod(dir_.path().c_str(), 0777);
    // -d keeps tinyproxy in the foreground; as a daemon it would leave the child started here, and
    // Running() would be false.
    child_ = startQuiet({prog, "-d", "-c", path});
    ok_ = WaitAccepting(port_) && child_->Running();
  }
}

std::string Tinyproxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::log() const {
  std::ifstream f(dir_.path() + "/tinyproxy.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RawServer::RawServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(listenFd_, 64);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() { Stop(); }

// The order matters: the acceptor is joined first, so open_ and threads_ can no longer grow, then
// the connections are shut down to wake blocked handlers, and then the handlers are joined. A
// handler must not call Stop, as it would join its own thread.
void RawServer::Stop() {
  if (stopping_.exchange(true)) return;
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Shut down but not closed: the handler's thread still uses the descriptor and closes it
    // itself.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  // mu_ is free again here, because each handler thread needs it to finish.
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

void RawServer::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR) continue;
      return;
    }
    ++accepted_;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    threads_.emplace_back([this, fd] {
      handler_(fd);
      // Removed and closed under one lock; otherwise Stop could shut down a number already reused
      // for another descriptor.
      std::lock_guard<std::mutex> g(mu_);
      std::erase(open_, fd);
      ::close(fd);
    });
  }
}

// Reads single bytes so that whatever follows the blank line stays in the socket for the handler.
// A head that reaches 65536 bytes without the blank line is returned as it is.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return "";
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return head;
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

Cert MakeSelfSignedCert(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::rand()) + 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dnsNames.empty() ? "test" : dnsNames[0].c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (!san.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  // Signed last, because the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());

  Cert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  out.certPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.keyPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

Result<size_t> ScriptConn::Read(char* buf, size_t n) {
  if (closed) return Err("use of closed network connection", ErrorKind::kClosed);
  if (pos_ >= input_.size()) return Err("EOF", ErrorKind::kEOF);
  // With 10 bytes of input, maxChunk 4 and n 8, successive reads return 4, 4 and 2 bytes, then
  // EOF.
  size_t k = std::min({n, input_.size() - pos_, maxChunk});
  std::memcpy(buf, input_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> ScriptConn::Write(const char* buf, size_t n) {
  if (closed) return Err("use of closed network connection", ErrorKind::kClosed);
  if (failWrites) return Err("write: broken pipe");
  written.append(buf, n);
  return n;
}

}  // namespace rdz::testkit
