// Pieces shared by the local stand-ins (api_standin, s3_standin, ssm_standin).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <optional>
#include <string>

#include <httplib.h>

#include "args.h"

namespace rdz::tools {

// The socket of this request's connection, or -1.
inline int connectionFd(const httplib::Request& req) {
  int fd = -1;
  if (req.ssl != nullptr) fd = SSL_get_fd(req.ssl);
  if (fd < 0) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
      int cand = std::atoi(e->d_name);
      if (cand <= 2) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(cand, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      int port = -1;
      if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
      sockaddr_storage self{};
      len = sizeof self;
      if (port != req.remote_port || getsockname(cand, reinterpret_cast<sockaddr*>(&self), &len) != 0) continue;
      int lport = -1;
      if (self.ss_family == AF_INET) lport = ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port);
      if (self.ss_family == AF_INET6) lport = ntohs(reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
      if (lport == req.local_port) {
        fd = cand;
        break;
      }
    }
    closedir(d);
  }
  return fd;
}

// Shuts the socket of this request's connection down, so that the client
// sees the connection end without any answer.
inline void dropConnection(const httplib::Request& req) {
  int fd = connectionFd(req);
  if (fd >= 0) {
    linger l{1, 0};  // reset, so that nothing more reaches the client
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(fd, SHUT_RDWR);
  }
}

// Waits until the client has closed this request's connection, or for at
// most `maxMs` milliseconds.
inline void waitForClientToLeave(const httplib::Request& req, int maxMs) {
  int fd = connectionFd(req);
  if (fd < 0) return;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  for (int waited = 0; waited < maxMs; waited += 50) {
    p.revents = 0;
    if (::poll(&p, 1, 50) > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
    }
  }
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost, usable as
// its own trusted root.
inline bool makeSelfSigned(X509** certOut, EVP_PKEY** keyOut, const char* commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) return false;
  *certOut = cert;
  *keyOut = key;
  return true;
}

}  // namespace rdz::tools
