// TLS client connections over any Conn (OpenSSL).
//
// TlsConfig holds the client settings every connection of a transport
// shares: the trusted roots (the system's store by default, or a PEM bundle
// given later), and the switch that accepts any certificate and any host
// name. Changing a setting builds a new OpenSSL context; connections already
// made keep the one they started with.
//
// A TLS connection verifies the server's certificate chain and host name
// (name or IP address), sends the name for SNI, and reads and writes through
// the underlying Conn, so that its deadlines and time-outs apply; errors of
// the underlying Conn come back unchanged (an "i/o timeout" stays one).
// Close closes the underlying connection without a closing handshake, so it
// may be called from any thread to unblock a reader.
//
// Thread-safety: TlsConfig may be used from any thread; a TLS connection
// takes one reader and one writer at a time, but not both at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/conn.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace rdz::net {

class TlsConfig {
 public:
  TlsConfig();
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  void SetInsecureSkipVerify(bool on);
  bool InsecureSkipVerify() const;
  // Trusts only the certificates of a PEM text from now on. Returns how many
  // certificates were taken; with none, nothing changes and the result is 0.
  int SetRootsFromPem(std::string_view pem);

  // The current context, with a reference for the caller (SSL_CTX_free it).
  SSL_CTX* AcquireContext() const;

 private:
  void rebuildLocked();

  mutable std::mutex mu_;
  bool insecure_ = false;
  std::string rootsPem_;  // empty: the system's store
  SSL_CTX* ctx_ = nullptr;
};

// Runs the client handshake for `serverName` over `conn`. On failure the
// connection is closed and the error returned: certificate failures read
// "tls: failed to verify certificate: REASON". Unless verification is off,
// an empty server name is refused ("tls: no server name to verify the
// certificate against").
Result<std::unique_ptr<Conn>> TlsClient(std::unique_ptr<Conn> conn, const TlsConfig& config,
                                        const std::string& serverName);

// TlsClient bounded by a time-out (0: none) on `clock` (null: the real one)
// and a cancellation token (may be null): either one closes the connection, which fails the handshake. A
// handshake that ran out of time fails with "TLS handshake timeout"; one
// that was cancelled with the TLS error the close caused (the caller knows
// its token).
Result<std::unique_ptr<Conn>> TlsClientContext(CancelToken* cancel, std::unique_ptr<Conn> conn, const TlsConfig& config,
                                               const std::string& serverName, Duration timeout,
                                               const std::shared_ptr<base::Clock>& clock = nullptr);

// Counts the certificates of a PEM text that parse.
int CountPemCertificates(std::string_view pem);

}  // namespace rdz::net
