// One request, one reply, over TLS with a client certificate.
//
// cv_send reads top to bottom: TLS library state, context (verification on,
// default trust, TLS 1.2 at least), key and certificate, connection object
// (SNI and host check), seed bytes, resolve and connect, handshake, write,
// read, one release path. Every failure becomes one "<r_error>" text in the
// caller's buffer; no exception and no signal leaves the call.

#include "cvssl/ssl_send.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "context_cache.h"
#include "cvssl/makerand.h"
#include "ssl_handles.h"
#include "sslglobal.h"

namespace {

using cvssl_internal::acquireClientContext;
using cvssl_internal::BioMethodPtr;
using cvssl_internal::BioPtr;
using cvssl_internal::SslCtxPtr;
using cvssl_internal::SslPtr;
using cvssl_internal::ContextStatus;

// Set up when the library is loaded; see SSLGlobalInit.
SSLGlobalInit sslGlb;
std::mutex sslGlbMutex;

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

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// What the socket BIO knows about its connection. `ended` turns true once
// the peer has closed or reset it: from then on a read can never deliver
// data, so a failed read is not retried.
struct Transport {
  int fd = -1;
  bool ended = false;
};

// The per-call resources. Whatever exists when the call ends is released
// through cleanup, exactly once, on every path.
struct Exchange {
  SslCtxPtr ctx;
  SslPtr ssl;
  int sock = 0;
  Transport transport;  // outlives ssl, whose BIO points at it

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { cleanup(ctx.release(), ssl.release(), sock); }
};

// Leaves the thread's OpenSSL error queue empty on entry and on exit, so
// that no stale error is blamed on a later call (ours or the host's).
struct ErrorQueueScope {
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
};

// One deadline for connecting, the handshake, writing and reading.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : unlimited_(timeoutMs < 0),
        end_(std::chrono::steady_clock::now() +
             std::chrono::milliseconds(unlimited_ ? 0 : timeoutMs)) {}

  // Milliseconds left, for poll: -1 without a limit, 0 once expired.
  int remainingMs() const {
    if (unlimited_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

// Waits until fd is ready for events; false when the deadline passed first
// or poll failed.
bool waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int left = deadline.remainingMs();
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, left);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A socket BIO that writes with MSG_NOSIGNAL: a server that closes early
// must cost the caller an error, never a SIGPIPE that kills the process.
// The descriptor is not owned by the BIO.
bool isTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketBioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  ssize_t n = send(transport->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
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
  ssize_t n = recv(transport->fd, out, static_cast<size_t>(len), 0);
  if (n < 0 && isTransient(errno)) {
    BIO_set_retry_read(bio);
  } else if (n <= 0) {
    transport->ended = true;
  }
  return static_cast<int>(n);
}

long socketBioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* noSignalSocketMethod() {
  static const BioMethodPtr method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                 "cvssl socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, socketBioWrite);
      BIO_meth_set_read(m, socketBioRead);
      BIO_meth_set_ctrl(m, socketBioCtrl);
      BIO_meth_set_create(m, socketBioCreate);
    }
    return BioMethodPtr(m);
  }();
  return method.get();
}

bool isIpLiteral(const char* host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, addr) == 1 ||
         inet_pton(AF_INET6, host, addr) == 1;
}

// A connection's descriptor is never 0, so that "a handle greater than 0"
// always means an open socket.
int socketAwayFromZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved;
}

// Makes sure the TLS library is set up, re-initialising sslGlb at most
// once at a time.
bool tlsLibraryReady() {
  std::lock_guard<std::mutex> lock(sslGlbMutex);
  if (!sslGlb.isInited()) sslGlb = SSLGlobalInit();
  return sslGlb.isInited();
}

int lastSslErrorCode() {
  return static_cast<int>(ERR_peek_last_error() & 0x7fffffffUL);
}

// Names the server that the certificate must match: SNI and a DNS-name
// check for a name, an IP-address check (and no SNI) for an IP literal.
bool expectServer(SSL* ssl, const char* host) {
  if (isIpLiteral(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

enum class ConnectResult { kConnected, kNoSocket, kFailed };

// Tries each address in the resolver's order until one connects within the
// deadline. On success the socket is in ex.sock, non-blocking.
ConnectResult connectAny(const addrinfo* list, const Deadline& deadline,
                         Exchange& ex, int& socketResult) {
  bool triedConnect = false;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    ai->ai_protocol);
    if (fd >= 0) fd = socketAwayFromZero(fd);
    if (fd < 0) {
      socketResult = fd;
      continue;
    }
    triedConnect = true;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ex.sock = fd;
      return ConnectResult::kConnected;
    }
    if (errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
      int soError = 0;
      socklen_t len = sizeof soError;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 &&
          soError == 0) {
        ex.sock = fd;
        return ConnectResult::kConnected;
      }
    }
    close(fd);
    if (deadline.remainingMs() == 0) break;
  }
  return triedConnect ? ConnectResult::kFailed : ConnectResult::kNoSocket;
}

bool isRetryStatus(int status) {
  return status == SSL_ERROR_WANT_READ || status == SSL_ERROR_WANT_WRITE;
}

// Waits for the socket readiness that OpenSSL asked for with status.
bool waitForTls(int fd, int status, const Deadline& deadline) {
  return waitFor(fd, status == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
}

// Writes the whole request. A failed write is not reported here: it shows
// up as a failed read.
void writeRequest(SSL* ssl, int fd, const char* request,
                  const Deadline& deadline) {
  size_t len = request != nullptr ? std::strlen(request) : 0;
  size_t off = 0;
  while (off < len) {
    size_t chunk = len - off;
    if (chunk > INT_MAX) chunk = INT_MAX;
    ERR_clear_error();
    int n = SSL_write(ssl, request + off, static_cast<int>(chunk));
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int status = SSL_get_error(ssl, n);
    if (!isRetryStatus(status) || !waitForTls(fd, status, deadline)) return;
  }
}

char* exchange(const char* request, const char* certKeyFile, const char* host,
               int port, char* reply, int replySize, int timeoutMs) {
  if (reply == nullptr) return nullptr;
  if (replySize < 1) return reply;
  reply[0] = '\0';
  if (replySize < 2) return reply;
  const size_t size = static_cast<size_t>(replySize);

  ErrorQueueScope errorQueue;
  if (!tlsLibraryReady()) {
    return formatErr(sslGlb.getErrMsg(), sslGlb.getErr(), reply, replySize);
  }

  Exchange ex;
  cvssl_internal::ClientContext acquired = acquireClientContext(certKeyFile);
  switch (acquired.status) {
    case ContextStatus::kReady:
      ex.ctx = std::move(acquired.ctx);
      break;
    case ContextStatus::kNoContext:
      return formatErr(kMsgContext, lastSslErrorCode(), reply, replySize);
    case ContextStatus::kKeyFileFailed:
      return formatErr(kMsgCertKey, reply, replySize);
  }

  ex.ssl.reset(SSL_new(ex.ctx.get()));
  if (!ex.ssl) return formatErr(kMsgConnObject, lastSslErrorCode(), reply, replySize);
  // A host that cannot even be named to the TLS layer cannot be resolved.
  if (host == nullptr || host[0] == '\0' || !expectServer(ex.ssl.get(), host)) {
    return formatErr(kMsgResolve, reply, replySize);
  }

  // The seed bytes come from the clock and the process identifier: they
  // are predictable, so they go into the pool credited with no entropy.
  std::array<unsigned char, kSeedBytes> seed{};
  if (!createRandom(seed.data(), kSeedBytes)) {
    return formatErr(kMsgRandom, 0, reply, replySize);
  }
  RAND_add(seed.data(), kSeedBytes, 0.0);

  // Ports are 1 to 65535; anything else is refused, never wrapped.
  if (port < 1 || port > 65535) return formatErr(kMsgConnect, -1, reply, replySize);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  char service[8];
  std::snprintf(service, sizeof service, "%d", port);
  if (getaddrinfo(host, service, &hints, &found) != 0) {
    return formatErr(kMsgResolve, reply, replySize);
  }
  AddrInfoPtr addresses(found);

  Deadline deadline(timeoutMs);
  int socketResult = -1;
  switch (connectAny(addresses.get(), deadline, ex, socketResult)) {
    case ConnectResult::kConnected:
      break;
    case ConnectResult::kNoSocket:
      return formatErr(kMsgSocket, socketResult, reply, replySize);
    case ConnectResult::kFailed:
      return formatErr(kMsgConnect, -1, reply, replySize);
  }
  int one = 1;
  setsockopt(ex.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  BioPtr bio(BIO_new(noSignalSocketMethod()));
  if (!bio) return formatErr(kMsgHandshake, SSL_ERROR_SSL, reply, replySize);
  ex.transport.fd = ex.sock;
  BIO_set_data(bio.get(), &ex.transport);
  // One BIO reads and writes; the connection takes over its one reference.
  SSL_set_bio(ex.ssl.get(), bio.get(), bio.get());
  bio.release();

  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ex.ssl.get());
    if (r == 1) break;
    int status = SSL_get_error(ex.ssl.get(), r);
    if (!isRetryStatus(status) || !waitForTls(ex.sock, status, deadline)) {
      return formatErr(kMsgHandshake, status, reply, replySize);
    }
  }

  writeRequest(ex.ssl.get(), ex.sock, request, deadline);

  // Read until one read delivers data; whatever the server sends after it
  // is not read. Data goes to the start of the buffer, at most size - 1
  // bytes, and is terminated.
  const int readMax = replySize - 1;
  int status = SSL_ERROR_NONE;
  for (int attempts = 1;; ++attempts) {
    ERR_clear_error();
    int n = SSL_read(ex.ssl.get(), reply, readMax);
    status = SSL_get_error(ex.ssl.get(), n);
    if (n > 0) {
      reply[n] = '\0';
      break;
    }
    if (isRetryStatus(status)) {
      if (waitForTls(ex.sock, status, deadline)) continue;
      break;
    }
    // A read that failed for a system reason is tried again (up to the
    // bound), unless the peer has closed or reset the connection.
    if (status == SSL_ERROR_SYSCALL && attempts < kMaxReadAttempts &&
        !ex.transport.ended) {
      continue;
    }
    break;
  }

  if (strnlen(reply, size) <= 1) return formatErr(kMsgRead, status, reply, replySize);
  if (std::strchr(reply, '<') == nullptr) return formatErr(kMsgRejected, reply, replySize);
  return reply;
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
  try {
    return exchange(request, certKeyFile, host, port, reply, replySize, timeoutMs);
  } catch (const std::bad_alloc&) {
    return formatErr("Out of memory", reply, replySize);
  } catch (...) {
    return formatErr("Internal error", reply, replySize);
  }
}

extern "C" char* cv_send(const char* request, const char* certKeyFile,
                         const char* host, int port, char* reply,
                         int replySize) {
  return cv_send_timeout(request, certKeyFile, host, port, reply, replySize,
                         kDefaultTimeoutMs);
}
