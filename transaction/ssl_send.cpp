// One request, one reply, over TLS with a client certificate.
//
// An exchange is a fixed sequence of steps (kSteps below): TLS library
// state, client context (verification on, trust, TLS 1.2 at least, key and
// certificate), connection object (SNI and host check), seed bytes, resolve,
// connect, handshake, write, read, check the reply. Each step either lets the
// next one run or names the text that ends the call. Every failure becomes
// one "<r_error>" text in the caller's buffer; no exception and no signal
// leaves the call. The resources of a call are owners declared in the order
// in which they must be released.

#include "cvssl/ssl_send.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "context_cache.h"
#include "cvssl/makerand.h"
#include "net.h"
#include "ssl_handles.h"
#include "sslglobal.h"

namespace {

using cvssl_internal::acquireClientContext;
using cvssl_internal::BioMethodPtr;
using cvssl_internal::BioPtr;
using cvssl_internal::CancelPoint;
using cvssl_internal::ConnectOutcome;
using cvssl_internal::Deadline;
using cvssl_internal::ContextStatus;
using cvssl_internal::ServerName;
using cvssl_internal::SslCtxPtr;
using cvssl_internal::SslPtr;
using cvssl_internal::UniqueFd;

// Set up when the library is loaded; see SSLGlobalInit.
SSLGlobalInit sslGlb;
std::mutex sslGlbMutex;
// True once sslGlb reports the TLS library set up, so that calls after the
// first do not take the lock.
std::atomic<bool> sslGlbReady{false};

constexpr int kDefaultTimeoutMs = 60 * 1000;
constexpr int kSeedBytes = 4095;
// A read that fails for a system reason is retried this many times at most.
constexpr int kMaxReadAttempts = 30000;

constexpr char kMsgContext[] = "Unable to create SSL context. SSL_Error=";
constexpr char kMsgCertKey[] = "Cannot find/load cert/key file.";
constexpr char kMsgConnObject[] =
    "Unable to create SSL connection object. SSL_Error=";
constexpr char kMsgRandom[] = "Failed to generate randomness. Error=";
constexpr char kMsgSocket[] = "Creating socket failed. SocketHandle=";
constexpr char kMsgResolve[] = "Failed to resolve host";
constexpr char kMsgConnect[] =
    "Unable to connect to server. connect() returned=";
constexpr char kMsgHandshake[] = "Unable to connect to SSL server. SSL_Error=";
constexpr char kMsgRead[] = "SSL read failed. Error=";
constexpr char kMsgRejected[] =
    "Request rejected by SSL server. Make sure you supplied valid "
    "certificate.";

// How a step ended: on to the next step, or the text that ends the call
// (with or without a number).
class Status {
 public:
  static Status next() { return Status(nullptr, false, 0); }
  static Status fail(const char* msg) { return Status(msg, false, 0); }
  static Status fail(const char* msg, int code) { return Status(msg, true, code); }

  bool ok() const { return msg_ == nullptr; }

  char* writeTo(char* out, int outSize) const {
    return hasCode_ ? formatErr(msg_, code_, out, outSize) : formatErr(msg_, out, outSize);
  }

 private:
  Status(const char* msg, bool hasCode, int code)
      : msg_(msg), hasCode_(hasCode), code_(code) {}

  const char* msg_;
  bool hasCode_;
  int code_;
};

// Leaves the thread's OpenSSL error queue empty on entry and on exit, so
// that no stale error is blamed on a later call (ours or the host's).
struct ErrorQueueScope {
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
};

// What the socket BIO reads from and writes to: the connection's one
// descriptor, the call's deadline, and whether the peer has ended the
// connection (closed or reset): from then on a read can never deliver
// data, so a failed read is not retried.
struct Transport {
  UniqueFd socket;
  const Deadline* deadline = nullptr;
  bool ended = false;
};

// The socket BIO. It exists for two reasons: writes go out with
// MSG_NOSIGNAL, so a server that closes early costs the caller an error,
// never a SIGPIPE that kills the process; and reads stop at the deadline,
// so a peer that keeps sending records that carry no reply (session
// tickets, say) cannot hold the call past its limit. The descriptor belongs
// to the Transport, not to the BIO.
bool isTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketBioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  ssize_t n = send(transport->socket.get(), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (isTransient(errno)) {
      BIO_set_retry_write(bio);
    } else {
      transport->ended = true;
    }
  }
  return static_cast<int>(n);
}

int socketBioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  // Past the deadline there is "nothing to read yet": the caller's wait for
  // more data then finds the deadline passed and ends the step.
  if (transport->deadline->expired()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  ssize_t n = recv(transport->socket.get(), out, static_cast<size_t>(len), 0);
  if (n < 0 && isTransient(errno)) {
    BIO_set_retry_read(bio);
  } else if (n <= 0) {
    transport->ended = true;
  }
  return static_cast<int>(n);
}

long socketBioCtrl(BIO* bio, int cmd, long, void* ptr) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_C_GET_FD:
      if (transport == nullptr) return -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = transport->socket.get();
      return transport->socket.get();
    case BIO_CTRL_EOF:
      // Never "at end of file": OpenSSL turns an end of file that it learns
      // of this way into a protocol error (SSL_ERROR_SSL), while the texts of
      // this library report a peer that vanished mid-record as a system error
      // (SSL_ERROR_SYSCALL, 5), as a plain socket shows it.
      return 0;
    case BIO_CTRL_FLUSH:  // every write goes straight to the socket
    case BIO_CTRL_PUSH:   // nothing to do when filters are pushed or popped
    case BIO_CTRL_POP:
      return 1;
    default:
      return 0;
  }
}

int socketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* noSignalSocketMethod() {
  static const BioMethodPtr method = [] {
    BioMethodPtr m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK |
                                    BIO_TYPE_DESCRIPTOR,
                                "cvssl socket"));
    if (!m || BIO_meth_set_write(m.get(), socketBioWrite) != 1 ||
        BIO_meth_set_read(m.get(), socketBioRead) != 1 ||
        BIO_meth_set_ctrl(m.get(), socketBioCtrl) != 1 ||
        BIO_meth_set_create(m.get(), socketBioCreate) != 1) {
      m.reset();
    }
    return m;
  }();
  return method.get();
}

// Makes sure the TLS library is set up, re-initialising sslGlb at most
// once at a time.
bool tlsLibraryReady() {
  if (sslGlbReady.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(sslGlbMutex);
  if (!sslGlb.isInited()) sslGlb = SSLGlobalInit();
  sslGlbReady.store(sslGlb.isInited(), std::memory_order_release);
  return sslGlb.isInited();
}

int lastSslErrorCode() {
  return static_cast<int>(ERR_peek_last_error() & 0x7fffffffUL);
}

bool isRetryStatus(int status) {
  return status == SSL_ERROR_WANT_READ || status == SSL_ERROR_WANT_WRITE;
}

// One call of cv_send: its arguments, its resources and its steps. The
// members are released in the reverse order of their declaration: the
// connection object first, then the context, then the socket (inside the
// transport, which the connection object's BIO points at).
class Exchange {
 public:
  Exchange(const char* request, size_t requestLen, const char* certKeyFile,
           const char* host, int port, char* reply, int replySize, int timeoutMs)
      : request_(request),
        requestLen_(requestLen),
        certKeyFile_(certKeyFile),
        host_(host),
        port_(port),
        reply_(reply),
        replySize_(replySize),
        deadline_(timeoutMs) {
    transport_.deadline = &deadline_;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the steps in order until one fails or all are done.
  char* run() {
    using Step = Status (Exchange::*)();
    static constexpr Step kSteps[] = {
        &Exchange::checkTlsLibrary,  // "<getErrMsg><getErr>"
        &Exchange::acquireContext,   // "Cannot find/load cert/key file."
        &Exchange::newConnection,    // "Unable to create SSL connection object."
        &Exchange::seedRandomPool,   // "Failed to generate randomness. Error=0"
        &Exchange::resolve,          // "Failed to resolve host"
        &Exchange::connectSocket,    // "Unable to connect to server. ..." / socket
        &Exchange::handshake,        // "Unable to connect to SSL server. SSL_Error=n"
        &Exchange::writeRequest,     // (a failed write shows up when reading)
        &Exchange::readReply,        // "SSL read failed. Error=n"
        &Exchange::checkReply,       // "Request rejected by SSL server. ..."
    };
    for (Step step : kSteps) {
      Status status = (this->*step)();
      if (!status.ok()) return status.writeTo(reply_, replySize_);
    }
    return reply_;
  }

 private:
  Status checkTlsLibrary() {
    if (tlsLibraryReady()) return Status::next();
    return Status::fail(sslGlb.getErrMsg(), sslGlb.getErr());
  }

  Status acquireContext() {
    cvssl_internal::ClientContext acquired = acquireClientContext(certKeyFile_);
    switch (acquired.status) {
      case ContextStatus::kReady:
        ctx_ = std::move(acquired.ctx);
        return Status::next();
      case ContextStatus::kNoContext:
        return Status::fail(kMsgContext, lastSslErrorCode());
      case ContextStatus::kKeyFileFailed:
        break;
    }
    return Status::fail(kMsgCertKey);
  }

  // The connection object, told which server the certificate must name:
  // SNI and a DNS-name check for a name, an IP-address check (and no SNI)
  // for an IP literal. A host that cannot even be named to the TLS layer
  // cannot be resolved either.
  Status newConnection() {
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Status::fail(kMsgConnObject, lastSslErrorCode());
    if (host_ == nullptr || !server_.parse(host_)) return Status::fail(kMsgResolve);
    const char* name = server_.verifyName.c_str();
    bool named;
    if (server_.ipLiteral) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name) == 1;
    } else {
      SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = SSL_set_tlsext_host_name(ssl_.get(), name) == 1 &&
              SSL_set1_host(ssl_.get(), name) == 1;
    }
    return named ? Status::next() : Status::fail(kMsgResolve);
  }

  // The seed bytes come from the clock and the process identifier: they
  // are predictable, so they go into the pool credited with no entropy.
  Status seedRandomPool() {
    std::array<unsigned char, kSeedBytes> seed{};
    if (!createRandom(seed.data(), kSeedBytes)) return Status::fail(kMsgRandom, 0);
    RAND_add(seed.data(), kSeedBytes, 0.0);
    return Status::next();
  }

  // Ports are 1 to 65535; anything else is refused, never wrapped. Name
  // lookups are bounded by the deadline like every other step.
  Status resolve() {
    if (port_ < 1 || port_ > 65535) return Status::fail(kMsgConnect, -1);
    addresses_ = cvssl_internal::resolveHost(server_.connectHost, port_, deadline_);
    // A fully qualified name ("host.") that the resolver does not know in
    // that form (the hosts file lists names without the dot) is looked up
    // once more as the name the certificate carries.
    if (addresses_.empty() && !server_.ipLiteral && server_.connectHost != server_.verifyName) {
      addresses_ = cvssl_internal::resolveHost(server_.verifyName, port_, deadline_);
    }
    return addresses_.empty() ? Status::fail(kMsgResolve) : Status::next();
  }

  Status connectSocket() {
    ConnectOutcome outcome = cvssl_internal::connectFirst(addresses_, deadline_);
    if (!outcome.socket.valid()) {
      if (!outcome.triedConnect) return Status::fail(kMsgSocket, outcome.socketResult);
      return Status::fail(kMsgConnect, -1);
    }
    transport_.socket = std::move(outcome.socket);
    int one = 1;
    setsockopt(transport_.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Status::next();
  }

  Status handshake() {
    const BIO_METHOD* method = noSignalSocketMethod();
    BioPtr bio(method != nullptr ? BIO_new(method) : nullptr);
    if (!bio) return Status::fail(kMsgHandshake, SSL_ERROR_SSL);
    BIO_set_data(bio.get(), &transport_);
    // One BIO reads and writes; the connection takes over its one reference.
    SSL_set_bio(ssl_.get(), bio.get(), bio.get());
    bio.release();
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl_.get());
      if (r == 1) return Status::next();
      int status = SSL_get_error(ssl_.get(), r);
      if (!isRetryStatus(status) || !waitForTls(status)) {
        return Status::fail(kMsgHandshake, status);
      }
    }
  }

  // Writes the whole request, unless the server answers or closes first: a
  // server may reply to the start of a large request and stop reading, so
  // while the socket cannot take more, readable data ends the writing and
  // the read step takes over. A failed write is not reported here: it shows
  // up when reading.
  Status writeRequest() {
    size_t off = 0;
    while (off < requestLen_) {
      size_t chunk = requestLen_ - off;
      if (chunk > INT_MAX) chunk = INT_MAX;
      ERR_clear_error();
      int n = SSL_write(ssl_.get(), request_ + off, static_cast<int>(chunk));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int status = SSL_get_error(ssl_.get(), n);
      if (status == SSL_ERROR_WANT_WRITE) {
        short ready = cvssl_internal::waitFor(transport_.socket.get(), POLLOUT | POLLIN, deadline_);
        if (ready == 0) break;
        // Something to read: a reply, or records that carry none (session
        // tickets). One read tells which; only a reply or the end of the
        // connection stops the writing.
        if ((ready & POLLOUT) == 0 && readOnce()) break;
        continue;
      }
      if (status == SSL_ERROR_WANT_READ && waitForTls(status)) continue;
      break;
    }
    return Status::next();
  }

  // One read of the reply. True when it ended the reading: data arrived
  // (it is the reply) or the connection cannot deliver any.
  bool readOnce() {
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), reply_, replySize_ - 1);
    readStatus_ = SSL_get_error(ssl_.get(), n);
    if (n > 0) {
      reply_[n] = '\0';
      replied_ = true;
      return true;
    }
    return !isRetryStatus(readStatus_);
  }

  // Reads until one read delivers data; whatever the server sends after it
  // is not read. Data goes to the start of the buffer, at most
  // replySize - 1 bytes, and is terminated.
  Status readReply() {
    for (int attempts = 1; !replied_; ++attempts) {
      ERR_clear_error();
      int n = SSL_read(ssl_.get(), reply_, replySize_ - 1);
      readStatus_ = SSL_get_error(ssl_.get(), n);
      if (n > 0) {
        reply_[n] = '\0';
        break;
      }
      if (isRetryStatus(readStatus_)) {
        if (waitForTls(readStatus_)) continue;
        break;
      }
      // A read that failed for a system reason is tried again (up to the
      // bound), unless the peer has closed or reset the connection.
      if (readStatus_ == SSL_ERROR_SYSCALL && attempts < kMaxReadAttempts &&
          !transport_.ended) {
        continue;
      }
      break;
    }
    if (strnlen(reply_, static_cast<size_t>(replySize_)) <= 1) {
      return Status::fail(kMsgRead, readStatus_);
    }
    return Status::next();
  }

  Status checkReply() {
    if (std::strchr(reply_, '<') == nullptr) return Status::fail(kMsgRejected);
    return Status::next();
  }

  // Waits for the socket readiness that OpenSSL asked for with status.
  bool waitForTls(int status) {
    return cvssl_internal::waitFor(transport_.socket.get(),
                                   status == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                   deadline_) != 0;
  }

  const char* const request_;
  const size_t requestLen_;
  const char* const certKeyFile_;
  const char* const host_;
  const int port_;
  char* const reply_;
  const int replySize_;
  const Deadline deadline_;
  ServerName server_;
  std::vector<cvssl_internal::Address> addresses_;
  bool replied_ = false;
  int readStatus_ = SSL_ERROR_NONE;

  // Released from the bottom up: connection object, context, socket.
  Transport transport_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
};

char* exchange(const char* request, const char* certKeyFile, const char* host,
               int port, char* reply, int replySize, int timeoutMs) {
  if (reply == nullptr) return nullptr;
  // The request's bytes are taken before the reply buffer is touched: a
  // caller may pass one buffer for both.
  const size_t requestLen = request != nullptr ? std::strlen(request) : 0;
  std::string requestCopy;
  if (replySize > 0 && requestLen > 0) {
    const auto req = reinterpret_cast<std::uintptr_t>(request);
    const auto out = reinterpret_cast<std::uintptr_t>(reply);
    if (req < out + static_cast<size_t>(replySize) && out < req + requestLen) {
      requestCopy.assign(request, requestLen);
      request = requestCopy.c_str();
    }
  }
  if (replySize < 1) return reply;
  reply[0] = '\0';
  if (replySize < 2) return reply;

  ErrorQueueScope errorQueue;
  Exchange ex(request, requestLen, certKeyFile, host, port, reply, replySize, timeoutMs);
  return ex.run();
}

}  // namespace

void cleanup(SSL_CTX* ctx, SSL* ssl, int sock) {
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  if (sock > 0) close(sock);
}

char* formatErr(const char* msg, int code, char* out, int outSize) {
  if (out != nullptr && outSize > 0) {
    std::snprintf(out, static_cast<size_t>(outSize), "<r_error>%s%d</r_error>", msg, code);
  }
  return out;
}

char* formatErr(const char* msg, char* out, int outSize) {
  if (out != nullptr && outSize > 0) {
    std::snprintf(out, static_cast<size_t>(outSize), "<r_error>%s</r_error>", msg);
  }
  return out;
}

extern "C" char* cv_send_timeout(const char* request, const char* certKeyFile,
                                 const char* host, int port, char* reply,
                                 int replySize, int timeoutMs) {
  // Thread cancellation acts only where the call waits for the network
  // (CancelPoint), where unwinding releases everything; inside OpenSSL or
  // while a lock is held it would leave them broken. The caller's state is
  // restored on return; a cancelled call does not return.
  CancelPoint::disableForThisCall();
  char* result;
  try {
    result = exchange(request, certKeyFile, host, port, reply, replySize, timeoutMs);
  } catch (abi::__forced_unwind&) {
    // The thread is being cancelled: the unwinding must go on through the
    // caller's frames, or the process aborts.
    throw;
  } catch (const std::bad_alloc&) {
    result = formatErr("Out of memory", reply, replySize);
  } catch (...) {
    result = formatErr("Internal error", reply, replySize);
  }
  CancelPoint::restoreAfterCall();
  return result;
}

extern "C" char* cv_send(const char* request, const char* certKeyFile,
                         const char* host, int port, char* reply,
                         int replySize) {
  return cv_send_timeout(request, certKeyFile, host, port, reply, replySize,
                         kDefaultTimeoutMs);
}
