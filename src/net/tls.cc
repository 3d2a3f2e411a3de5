/*
 * Puts OpenSSL on top of a Conn by means of a custom BIO, so that encrypted bytes travel through
 * that Conn's own Read and Write. TlsClient takes a context from the TlsConfig, sets the name to
 * check, wraps the connection in a TlsConn and runs the handshake before handing it out. A failure
 * below OpenSSL is kept in the Link that the BIO callbacks and the TlsConn share, and is preferred
 * to OpenSSL's own text. TlsClientContext puts a time-out and cancellation around the same path.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "net/watchdog.h"

namespace rdz::net {
namespace {

std::string sslErrorText() {
  // Takes the oldest entry of the calling thread's error queue; the rest are dropped below so that
  // they cannot pass for the cause of a later failure.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Adds every certificate of a PEM text to a store; returns the count.
int addPem(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  for (;;) {
    // Null means the end of the text or a block that does not parse, so the loop stops at the
    // first broken certificate and does not reach those after it.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text leaves a "no start line" error
  return n;
}

// The state a TLS connection shares with its BIO callbacks.
struct Link {
  Conn* conn = nullptr;
  std::optional<Error> ioError;  // the last failure of the underlying Conn
};

BIO_METHOD* connBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rdz-conn");
    BIO_meth_set_write_ex(meth, [](BIO* b, const char* data, size_t n, size_t* written) -> int {
      auto* link = static_cast<Link*>(BIO_get_data(b));
      auto r = link->conn->Write(data, n);
      if (!r) {
        link->ioError = r.error();
        // No retry flag is set, so OpenSSL sees a hard failure and the TlsConn method finds the
        // real cause in ioError.
        return 0;
      }
      *written = *r;
      return 1;
    });
    BIO_meth_set_read_ex(meth, [](BIO* b, char* data, size_t n, size_t* got) -> int {
      auto* link = static_cast<Link*>(BIO_get_data(b));
      auto r = link->conn->Read(data, n);
      if (!r) {
        link->ioError = r.error();
        return 0;
      }
      *got = *r;
      return 1;
    });
    // OpenSSL flushes its BIO during the handshake and gives up if that is refused. Writes go
    // straight to the Conn, so there is nothing to flush and success is the answer.
    BIO_meth_set_ctrl(meth, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(meth, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return meth;
  }();
  return m;
}

class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> conn, SSL* ssl) : conn_(std::move(conn)), ssl_(ssl) {
    link_.conn = conn_.get();
    BIO* bio = BIO_new(connBioMethod());
    // The BIO keeps the address of link_, so a TlsConn must not move once built.
    BIO_set_data(bio, &link_);
    // With one BIO for both directions, SSL_set_bio takes over the single reference, and SSL_free
    // later releases it.
    SSL_set_bio(ssl_, bio, bio);
  }
  // This body runs before the members are destroyed, so the SSL and its BIO go while link_ and
  // conn_ still exist.
  ~TlsConn() override { SSL_free(ssl_); }

  Status Handshake() {
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) return OkStatus();
    long vr = SSL_get_verify_result(ssl_);
    // Looked at first, because a rejected certificate otherwise shows up only as a general
    // handshake failure.
    if (vr != X509_V_OK) {
      return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr));
    }
    if (link_.ioError) return *link_.ioError;
    return Error("tls: handshake failed: " + sslErrorText());
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    ERR_clear_error();
    // Forgets the failure of an earlier call, which would otherwise be reported as the cause of
    // this one.
    link_.ioError.reset();
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return Err("EOF", ErrorKind::kEOF);
    if (link_.ioError) return Err(*link_.ioError);
    return Err("tls: read: " + sslErrorText());
  }

  Result<size_t> Write(const char* buf, size_t n) override {
    if (n == 0) return 0;
    ERR_clear_error();
    link_.ioError.reset();
    size_t done = 0;
    // Partial writes are not enabled, so success means done equals n. A record holds at most 16384
    // bytes of plaintext, so 40000 bytes need at least three records but still count as one call.
    if (SSL_write_ex(ssl_, buf, n, &done) == 1) return done;
    if (link_.ioError) return Err(*link_.ioError);
    return Err("tls: write: " + sslErrorText());
  }

  Status Close() override { return conn_->Close(); }
  // Records waiting while idle are a close alert or something unasked for:
  // either way the connection is done.
  bool ReadyForReuse() override { return SSL_pending(ssl_) == 0 && conn_->ReadyForReuse(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<Conn> conn_;
  SSL* ssl_;
  Link link_;
};

}  // namespace

TlsConfig::TlsConfig() {
  std::lock_guard<std::mutex> l(mu_);
  rebuildLocked();
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

void TlsConfig::SetInsecureSkipVerify(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  insecure_ = on;
  rebuildLocked();
}

bool TlsConfig::InsecureSkipVerify() const {
  std::lock_guard<std::mutex> l(mu_);
  return insecure_;
}

int TlsConfig::SetRootsFromPem(std::string_view pem) {
  int n = CountPemCertificates(pem);
  if (n == 0) return 0;
  std::lock_guard<std::mutex> l(mu_);
  rootsPem_ = std::string(pem);
  rebuildLocked();
  return n;
}

SSL_CTX* TlsConfig::AcquireContext() const {
  std::lock_guard<std::mutex> l(mu_);
  // The reference is taken under the lock; without it, a setter on another thread could free the
  // context between reading ctx_ and counting it.
  SSL_CTX_up_ref(ctx_);
  return ctx_;
}

void TlsConfig::rebuildLocked() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Lets a read carry on past records without application data, such as TLS 1.3 session tickets,
  // instead of returning early with nothing, which Read would turn into an error.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (rootsPem_.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    X509_STORE* store = X509_STORE_new();
    addPem(store, rootsPem_);
    // The context now owns the store, so it is not freed here.
    SSL_CTX_set_cert_store(ctx, store);
  }
  SSL_CTX_set_verify(ctx, insecure_ ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // Drops only this object's reference; an SSL made from the old context holds its own. On the
  // first build ctx_ is null, which SSL_CTX_free accepts.
  SSL_CTX_free(ctx_);
  ctx_ = ctx;
}

int CountPemCertificates(std::string_view pem) { return addPem(nullptr, pem); }

Result<std::unique_ptr<Conn>> TlsClient(std::unique_ptr<Conn> conn, const TlsConfig& config,
                                        const std::string& serverName) {
  SSL_CTX* ctx = config.AcquireContext();
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL keeps its own reference
  if (ssl == nullptr) {
    (void)conn->Close();
    return Err("tls: " + sslErrorText());
  }
  // An empty name would turn the certificate's name check off.
  if (serverName.empty() && !config.InsecureSkipVerify()) {
    SSL_free(ssl);
    (void)conn->Close();
    return Err("tls: no server name to verify the certificate against");
  }
  bool isIP = ParseIP(serverName).has_value();
  // SNI carries host names only, so an IP address is not sent.
  if (!isIP && !serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  if (!config.InsecureSkipVerify()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, serverName.c_str());
    }
  }
  auto tls = std::make_unique<TlsConn>(std::move(conn), ssl);
  if (auto e = tls->Handshake(); !e.ok()) {
    (void)tls->Close();
    return Err(*e);
  }
  return std::unique_ptr<Conn>(std::move(tls));
}

Result<std::unique_ptr<Conn>> TlsClientContext(CancelToken* cancel, std::unique_ptr<Conn> conn, const TlsConfig& config,
                                               const std::string& serverName, Duration timeout,
                                               const std::shared_ptr<base::Clock>& clock) {
  // The watchdog and the cancellation callback keep the connection alive
  // for their close even when the failed handshake has dropped its own.
  std::shared_ptr<Conn> shared(std::move(conn));
  CancelScope scope(cancel, [shared] { (void)shared->Close(); });
  Watchdog dog(shared, timeout, clock);
  auto r = TlsClient(std::make_unique<SharedConn>(shared), config, serverName);
  // Asked even when r holds a connection: the watchdog may have fired just as the handshake
  // finished, and then that connection is already closed.
  if (dog.Disarm()) return Err("TLS handshake timeout");
  return r;
}

}  // namespace rdz::net
