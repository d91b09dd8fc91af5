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
#include <chrono>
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
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "call_settings.h"
#include "context_cache.h"
#include "credentials.h"
#include "cvssl/cvssl.h"
#include "cvssl/makerand.h"
#include "failure.h"
#include "net.h"
#include "options_internal.h"
#include "session_store.h"
#include "ssl_handles.h"
#include "sslglobal.h"

namespace {

using cvssl_internal::acquireClientContext;
using cvssl_internal::acquireClientContextFor;
using cvssl_internal::CallSettings;
using cvssl_internal::drainOpenSslErrors;
using cvssl_internal::Failure;
using cvssl_internal::ForkGuard;
using cvssl_internal::readWholeFile;
using cvssl_internal::ReplyEnd;
using cvssl_internal::Secret;
using cvssl_internal::setLastFailure;
using cvssl_internal::settingsFromOptions;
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
  int lastErrno = 0;  // why the connection failed, 0 for an orderly end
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
      transport->lastErrno = errno;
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
    if (n < 0) transport->lastErrno = errno;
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

// Alerts that say the server refused our certificate.
bool isCertificateAlert(int description) {
  switch (description) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// Where the reply goes: the legacy caller's buffer (the first read that
// delivers data, at most size - 1 bytes, terminated), or a growing body of
// at most `max` bytes for the second interface.
struct ReplyTarget {
  char* buffer = nullptr;  // legacy
  int bufferSize = 0;
  std::vector<unsigned char> body;  // second interface
  size_t bodyLen = 0;

  bool legacy() const { return buffer != nullptr; }
};

// One call: its settings, its resources and its steps. The members are
// released in the reverse order of their declaration: the connection object
// first, then the context, then the socket (inside the transport, which the
// connection object's BIO points at).
class Exchange {
 public:
  // legacyKeyFile is the key file of cv_send, or null for cvssl_send.
  Exchange(const CallSettings& settings, const char* legacyKeyFile, const char* host,
           int port, const char* request, size_t requestLen, ReplyTarget& target)
      : settings_(settings),
        legacyKeyFile_(legacyKeyFile),
        host_(host),
        port_(port),
        request_(request),
        requestLen_(requestLen),
        target_(target),
        deadline_(settings.timeoutMs),
        connectDeadline_(settings.connectTimeoutMs >= 0 &&
                                 (settings.timeoutMs < 0 || settings.connectTimeoutMs < settings.timeoutMs)
                             ? settings.connectTimeoutMs
                             : settings.timeoutMs) {
    transport_.deadline = &deadline_;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the steps in order until one fails or all are done. Returns the
  // legacy outcome: Status::next() when every step passed.
  Status run() {
    using Step = Status (Exchange::*)();
    static constexpr Step kSteps[] = {
        &Exchange::checkTlsLibrary,  // "<getErrMsg><getErr>"
        &Exchange::acquireContext,   // "Cannot find/load cert/key file."
        &Exchange::newConnection,    // "Unable to create SSL connection object."
        &Exchange::seedRandomPool,   // "Failed to generate randomness. Error=0"
        &Exchange::resolve,          // "Failed to resolve host"
        &Exchange::connectSocket,    // "Unable to connect to server. ..." / socket
        &Exchange::handshake,        // "Unable to connect to SSL server. SSL_Error=n"
        &Exchange::checkPins,        //   (the same text)
        &Exchange::writeRequest,     // (a failed write shows up when reading)
        &Exchange::readReply,        // "SSL read failed. Error=n"
        &Exchange::checkReply,       // "Request rejected by SSL server. ..."
    };
    for (Step step : kSteps) {
      Status status = (this->*step)();
      if (!status.ok()) return status;
    }
    return Status::next();
  }

  const Failure& failure() const { return failure_; }

  // What the second interface reports of a successful exchange.
  void describeSuccess(cvssl_reply* reply) const {
    reply->protocol = SSL_get_version(ssl_.get());
    const char* cipher = SSL_get_cipher_name(ssl_.get());
    reply->cipher = cipher != nullptr ? cipher : "";
    reply->resumed = SSL_session_reused(ssl_.get()) == 1;
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    if (peer != nullptr && X509_up_ref(peer) == 1) reply->peer.reset(peer);
    int len = peer != nullptr ? i2d_X509(peer, nullptr) : 0;
    if (len > 0) {
      reply->peerCertificate.resize(static_cast<size_t>(len));
      unsigned char* out = reply->peerCertificate.data();
      i2d_X509(peer, &out);
    }
  }

 private:
  // Records why the call failed, with what OpenSSL, the system and the
  // connection can tell at this moment, and returns the legacy text.
  Status fail(Status legacy, int code, int phase, std::string message, int sysErrno = 0) {
    failure_.code = code;
    failure_.phase = phase;
    failure_.message = std::move(message);
    failure_.opensslErrors = drainOpenSslErrors();
    failure_.sysErrno = sysErrno;
    if (alertReceived_ >= 0) {
      failure_.tlsAlert = alertReceived_;
      failure_.tlsAlertText = alertText_;
    }
    if (!lastAddress_.empty()) failure_.address = lastAddress_;
    return legacy;
  }

  std::string where() const { return std::string(host_) + ":" + std::to_string(port_); }

  Status checkTlsLibrary() {
    if (tlsLibraryReady()) return Status::next();
    return fail(Status::fail(sslGlb.getErrMsg(), sslGlb.getErr()), CVSSL_E_LIBRARY,
                CVSSL_PHASE_LOAD,
                std::string("The TLS library could not be set up: ") + sslGlb.getErrMsg() +
                    std::to_string(sslGlb.getErr()));
  }

  Status acquireContext() {
    if (legacyKeyFile_ == nullptr) {
      cvssl_internal::ClientContext acquired = acquireClientContextFor(settings_, &failure_);
      if (acquired.status == ContextStatus::kReady) {
        ctx_ = std::move(acquired.ctx);
        return Status::next();
      }
      return acquired.status == ContextStatus::kNoContext
                 ? Status::fail(kMsgContext, lastSslErrorCode())
                 : Status::fail(kMsgCertKey);
    }
    cvssl_internal::ClientContext acquired = acquireClientContext(legacyKeyFile_);
    switch (acquired.status) {
      case ContextStatus::kReady:
        ctx_ = std::move(acquired.ctx);
        return Status::next();
      case ContextStatus::kNoContext:
        return fail(Status::fail(kMsgContext, lastSslErrorCode()), CVSSL_E_LIBRARY,
                    CVSSL_PHASE_LOAD, "The TLS library could not make a client context");
      case ContextStatus::kKeyFileFailed:
        break;
    }
    // Why the file could not be used, for the failure record only.
    int err = 0;
    Secret probe;
    std::string why = "it holds no usable key and certificate pair";
    if (!readWholeFile(legacyKeyFile_, &probe, &err)) why = std::strerror(err);
    return fail(Status::fail(kMsgCertKey), CVSSL_E_CREDENTIALS, CVSSL_PHASE_CREDENTIALS,
                std::string("Cannot load the client key and certificate from ") +
                    legacyKeyFile_ + ": " + why,
                err);
  }

  // The connection object, told which server the certificate must name:
  // SNI and a DNS-name check for a name, an IP-address check (and no SNI)
  // for an IP literal. A host that cannot even be named to the TLS layer
  // cannot be resolved either.
  Status newConnection() {
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) {
      return fail(Status::fail(kMsgConnObject, lastSslErrorCode()), CVSSL_E_LIBRARY,
                  CVSSL_PHASE_LOAD, "The TLS library could not make a connection object");
    }
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_info_callback(ssl_.get(), noteAlert);
    const Status unnamed = Status::fail(kMsgResolve);
    if (host_ == nullptr || !server_.parse(host_)) {
      return fail(unnamed, CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE, "The host name is empty");
    }
    ServerName expected = server_;
    if (!settings_.peerName.empty() && !expected.parse(settings_.peerName.c_str())) {
      return fail(unnamed, CVSSL_E_BAD_OPTION, CVSSL_PHASE_RESOLVE, "The peer name is empty");
    }
    const char* name = expected.verifyName.c_str();
    bool named;
    if (expected.ipLiteral) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name) == 1;
    } else {
      SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = SSL_set_tlsext_host_name(ssl_.get(), name) == 1 &&
              SSL_set1_host(ssl_.get(), name) == 1;
    }
    if (!named) {
      return fail(unnamed, CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE,
                  std::string("The name ") + name + " cannot be checked in a certificate");
    }
    offerSession(expected.verifyName);
    return Status::next();
  }

  // Offers the session kept for this destination, if there is one and its
  // server has not failed a resumption before. Never with early data: a
  // replayed transaction is not safe.
  void offerSession(const std::string& verifyName) {
    sessions_ = settings_.sessionResumption ? cvssl_internal::sessionStoreOf(ctx_.get()) : nullptr;
    if (sessions_ == nullptr) return;
    destination_ = std::string(host_) + "\n" + std::to_string(port_) + "\n" + verifyName;
    if (sessions_->refused(destination_)) return;
    cvssl_internal::SslSessionPtr session = sessions_->find(destination_);
    offeredSession_ = session && SSL_set_session(ssl_.get(), session.get()) == 1;
  }

  // The seed bytes come from the clock and the process identifier: they
  // are predictable, so they go into the pool credited with no entropy.
  Status seedRandomPool() {
    std::array<unsigned char, kSeedBytes> seed{};
    if (!createRandom(seed.data(), kSeedBytes)) {
      return fail(Status::fail(kMsgRandom, 0), CVSSL_E_INTERNAL, CVSSL_PHASE_LOAD,
                  "No seed bytes could be made");
    }
    RAND_add(seed.data(), kSeedBytes, 0.0);
    return Status::next();
  }

  // Ports are 1 to 65535; anything else is refused, never wrapped. Name
  // lookups are bounded by the deadline like every other step.
  Status resolve() {
    if (port_ < 1 || port_ > 65535) {
      return fail(Status::fail(kMsgConnect, -1), CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT,
                  "The port " + std::to_string(port_) + " is outside 1 to 65535");
    }
    addresses_ = cvssl_internal::resolveHost(server_.connectHost, port_, connectDeadline_);
    // A fully qualified name ("host.") that the resolver does not know in
    // that form (the hosts file lists names without the dot) is looked up
    // once more as the name the certificate carries.
    if (addresses_.empty() && !server_.ipLiteral && server_.connectHost != server_.verifyName) {
      addresses_ = cvssl_internal::resolveHost(server_.verifyName, port_, connectDeadline_);
    }
    if (!addresses_.empty()) return Status::next();
    if (connectDeadline_.expired()) {
      return fail(Status::fail(kMsgResolve), CVSSL_E_TIMEOUT, CVSSL_PHASE_RESOLVE,
                  std::string("Resolving ") + host_ + " took longer than the time limit");
    }
    return fail(Status::fail(kMsgResolve), CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE,
                std::string("The host name ") + host_ + " does not resolve");
  }

  Status connectSocket() {
    ConnectOutcome outcome = cvssl_internal::connectFirst(addresses_, connectDeadline_);
    if (outcome.lastTried != nullptr) lastAddress_ = cvssl_internal::addressText(*outcome.lastTried);
    if (!outcome.socket.valid()) {
      if (!outcome.triedConnect) {
        return fail(Status::fail(kMsgSocket, outcome.socketResult), CVSSL_E_CONNECT,
                    CVSSL_PHASE_CONNECT, "No socket could be made", outcome.lastErrno);
      }
      const Status legacy = Status::fail(kMsgConnect, -1);
      if (outcome.lastErrno == ETIMEDOUT && connectDeadline_.expired()) {
        return fail(legacy, CVSSL_E_TIMEOUT, CVSSL_PHASE_CONNECT,
                    "Connecting to " + where() + " took longer than the time limit", ETIMEDOUT);
      }
      return fail(legacy, CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT,
                  "Cannot connect to " + where() +
                      (lastAddress_.empty() ? "" : " (" + lastAddress_ + ")") + ": " +
                      std::strerror(outcome.lastErrno),
                  outcome.lastErrno);
    }
    transport_.socket = std::move(outcome.socket);
    int one = 1;
    setsockopt(transport_.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Status::next();
  }

  // A server that fails the handshake in which a session was offered gets
  // one more, full handshake on a new connection, and no session is offered
  // to it again.
  Status handshake() {
    Status status = handshakeOnce();
    if (status.ok() || !offeredSession_ || deadline_.expired()) return status;
    sessions_->refuse(destination_);
    offeredSession_ = false;
    ssl_.reset();
    transport_.socket.reset();
    transport_.ended = false;
    transport_.lastErrno = 0;
    alertReceived_ = -1;
    failure_ = Failure();
    Status again = newConnection();
    if (!again.ok()) return again;
    again = connectSocket();
    if (!again.ok()) return again;
    return handshakeOnce();
  }

  Status handshakeOnce() {
    const BIO_METHOD* method = noSignalSocketMethod();
    BioPtr bio(method != nullptr ? BIO_new(method) : nullptr);
    if (!bio) {
      return fail(Status::fail(kMsgHandshake, SSL_ERROR_SSL), CVSSL_E_OUT_OF_MEMORY,
                  CVSSL_PHASE_HANDSHAKE, "Out of memory");
    }
    BIO_set_data(bio.get(), &transport_);
    // One BIO reads and writes; the connection takes over its one reference.
    SSL_set_bio(ssl_.get(), bio.get(), bio.get());
    bio.release();
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl_.get());
      if (r == 1) return Status::next();
      int status = SSL_get_error(ssl_.get(), r);
      if (isRetryStatus(status) && waitForTls(status)) continue;
      return handshakeFailed(status);
    }
  }

  // Why the handshake failed, in the order of certainty: the limit, our
  // check of the server's certificate, the server's alert, the rest.
  Status handshakeFailed(int status) {
    const Status legacy = Status::fail(kMsgHandshake, status);
    if (isRetryStatus(status) && deadline_.expired()) {
      return fail(legacy, CVSSL_E_TIMEOUT, CVSSL_PHASE_HANDSHAKE,
                  "The TLS handshake with " + where() + " took longer than the time limit");
    }
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      failure_.verifyResult = verify;
      failure_.verifyReason = X509_verify_cert_error_string(verify);
      return fail(legacy, CVSSL_E_PEER_VERIFICATION, CVSSL_PHASE_HANDSHAKE,
                  "Server certificate refused for " + where() + ": " + failure_.verifyReason +
                      " (verify result " + std::to_string(verify) + ")");
    }
    if (alertReceived_ >= 0 && isCertificateAlert(alertReceived_)) {
      return fail(legacy, CVSSL_E_CERTIFICATE_REJECTED, CVSSL_PHASE_HANDSHAKE,
                  "The server " + where() + " refused our certificate: " + alertText_);
    }
    std::string reasons = drainOpenSslErrors();
    Status result = fail(legacy, CVSSL_E_PROTOCOL, CVSSL_PHASE_HANDSHAKE,
                         "The TLS handshake with " + where() + " failed" +
                             (alertReceived_ >= 0 ? ": the server sent the alert " + alertText_
                              : !reasons.empty() ? ": " + reasons
                              : transport_.ended ? ": the server closed the connection"
                                                 : ""),
                         transport_.lastErrno);
    failure_.opensslErrors = reasons;
    return result;
  }

  // The server's public key must match one of the pins, when pins are set.
  Status checkPins() {
    if (settings_.pins.empty()) return Status::next();
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    EVP_PKEY* key = peer != nullptr ? X509_get0_pubkey(peer) : nullptr;
    unsigned char* der = nullptr;
    int len = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
    std::array<unsigned char, 32> digest{};
    bool hashed = len > 0 && SHA256(der, static_cast<size_t>(len), digest.data()) != nullptr;
    OPENSSL_free(der);
    if (hashed) {
      for (const auto& pin : settings_.pins) {
        if (pin == digest) return Status::next();
      }
    }
    return fail(Status::fail(kMsgHandshake, SSL_ERROR_SSL), CVSSL_E_PIN_MISMATCH,
                CVSSL_PHASE_HANDSHAKE,
                "The public key of " + where() + " matches none of the pins");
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
      writeFailed_ = true;
      break;
    }
    return Status::next();
  }

  // Where the next read goes, and how much it may take. The body keeps one
  // byte of room beyond the maximum, so that a reply too large shows.
  char* readRoom(int* room) {
    if (target_.legacy()) {
      *room = target_.bufferSize - 1;
      return target_.buffer;
    }
    const size_t limit = settings_.maxReplyBytes + 1;
    size_t want = limit - target_.bodyLen;
    if (want > kReadChunk) want = kReadChunk;
    if (target_.body.size() < target_.bodyLen + want + 1) {
      target_.body.resize(target_.bodyLen + want + 1);
    }
    *room = static_cast<int>(want);
    return reinterpret_cast<char*>(target_.body.data() + target_.bodyLen);
  }

  // Takes n bytes just read. True when the reading is complete.
  bool took(int n) {
    gotData_ = true;
    if (target_.legacy()) {
      target_.buffer[n] = '\0';
      return true;
    }
    target_.bodyLen += static_cast<size_t>(n);
    target_.body[target_.bodyLen] = 0;
    return settings_.replyEnd == ReplyEnd::kFirstRead ||
           target_.bodyLen > settings_.maxReplyBytes;
  }

  // One read of the reply. True when it ended the reading: the reply is
  // complete, or the connection cannot deliver any more.
  bool readOnce() {
    int room = 0;
    char* at = readRoom(&room);
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), at, room);
    readStatus_ = SSL_get_error(ssl_.get(), n);
    if (n > 0) {
      readDone_ = took(n);
      return readDone_;
    }
    if (isRetryStatus(readStatus_)) return false;
    readDone_ = true;
    return true;
  }

  // Reads until the reply is complete: the first read that delivers data
  // (legacy callers and the first-read framing), or the server's close.
  Status readReply() {
    for (int attempts = 1; !readDone_; ++attempts) {
      if (readOnce()) {
        // A read that failed for a system reason is tried again (up to the
        // bound), unless the peer has closed or reset the connection.
        if (readStatus_ == SSL_ERROR_SYSCALL && attempts < kMaxReadAttempts &&
            !transport_.ended) {
          readDone_ = false;
          continue;
        }
        break;
      }
      if (!isRetryStatus(readStatus_)) continue;  // data taken, the reply goes on
      if (waitForTls(readStatus_)) continue;
      timedOut_ = deadline_.expired();
      break;
    }
    return target_.legacy() ? legacyReadOutcome() : readOutcome();
  }

  Status legacyReadOutcome() {
    if (strnlen(target_.buffer, static_cast<size_t>(target_.bufferSize)) > 1) {
      return Status::next();
    }
    return readFailed(Status::fail(kMsgRead, readStatus_));
  }

  Status readOutcome() {
    const Status legacy = Status::fail(kMsgRead, readStatus_);
    if (target_.bodyLen > settings_.maxReplyBytes) {
      return fail(legacy, CVSSL_E_REPLY_TOO_LARGE, CVSSL_PHASE_REPLY,
                  "The reply from " + where() + " exceeds the maximum of " +
                      std::to_string(settings_.maxReplyBytes) + " bytes");
    }
    if (target_.bodyLen > 0) {
      // With the close framing, the reply ends where the server closes: in
      // order, or (as many servers do) by closing the connection.
      const bool closed = readStatus_ == SSL_ERROR_ZERO_RETURN ||
                          (readStatus_ == SSL_ERROR_SYSCALL && transport_.ended &&
                           transport_.lastErrno == 0);
      if (settings_.replyEnd == ReplyEnd::kFirstRead || closed) return Status::next();
    }
    return readFailed(legacy);
  }

  // No (complete) reply: the limit, the server's alert, its close, or the
  // connection's failure.
  Status readFailed(Status legacy) {
    if (timedOut_) {
      return fail(legacy, CVSSL_E_TIMEOUT, CVSSL_PHASE_READ,
                  "The reply from " + where() + " did not come within the time limit");
    }
    if (alertReceived_ >= 0 && isCertificateAlert(alertReceived_)) {
      return fail(legacy, CVSSL_E_CERTIFICATE_REJECTED, CVSSL_PHASE_READ,
                  "The server " + where() + " refused our certificate: " + alertText_);
    }
    if (writeFailed_ && !gotData_) {
      return fail(legacy, CVSSL_E_WRITE, CVSSL_PHASE_WRITE,
                  "The request could not be written to " + where(), transport_.lastErrno);
    }
    if (readStatus_ == SSL_ERROR_ZERO_RETURN ||
        (readStatus_ == SSL_ERROR_SYSCALL && transport_.ended && transport_.lastErrno == 0)) {
      return fail(legacy, CVSSL_E_NO_REPLY, CVSSL_PHASE_READ,
                  gotData_ ? "The server " + where() + " sent a reply of one character"
                           : "The server " + where() + " closed the connection without a reply");
    }
    return fail(legacy, CVSSL_E_READ, CVSSL_PHASE_READ,
                "Reading the reply from " + where() + " failed" +
                    (transport_.lastErrno != 0
                         ? std::string(": ") + std::strerror(transport_.lastErrno)
                         : std::string()),
                transport_.lastErrno);
  }

  Status checkReply() {
    const Status rejected = Status::fail(kMsgRejected);
    const bool hasLt =
        target_.legacy()
            ? std::strchr(target_.buffer, '<') != nullptr
            : std::memchr(target_.body.data(), '<', target_.bodyLen) != nullptr;
    keepSession();
    if (hasLt) return Status::next();
    return fail(rejected, CVSSL_E_REPLY_REJECTED, CVSSL_PHASE_REPLY,
                "The server " + where() + " rejected the request: its reply holds no \"<\"");
  }

  // After a complete exchange: keeps the connection's session (with the
  // newest ticket the server sent) for the next call to this destination,
  // and ends the connection with close_notify, without which OpenSSL would
  // mark the session as not resumable.
  void keepSession() {
    if (sessions_ == nullptr || destination_.empty()) return;
    SSL_SESSION* session = SSL_get_session(ssl_.get());
    if (session != nullptr && SSL_SESSION_is_resumable(session) == 1) {
      sessions_->keep(destination_, session);
    }
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  // Waits for the socket readiness that OpenSSL asked for with status.
  bool waitForTls(int status) {
    return cvssl_internal::waitFor(transport_.socket.get(),
                                   status == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                   deadline_) != 0;
  }

  // Notes the alerts the server sends (close_notify aside): they tell why
  // it ended the connection.
  static void noteAlert(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
    const int description = ret & 0xff;
    if (description == SSL_AD_CLOSE_NOTIFY) return;
    auto* self = static_cast<Exchange*>(SSL_get_app_data(ssl));
    if (self == nullptr) return;
    self->alertReceived_ = description;
    self->alertText_ = SSL_alert_desc_string_long(ret);
  }

  static constexpr size_t kReadChunk = 16384;

  const CallSettings& settings_;
  const char* const legacyKeyFile_;
  const char* const host_;
  const int port_;
  const char* const request_;
  const size_t requestLen_;
  ReplyTarget& target_;
  const Deadline deadline_;
  const Deadline connectDeadline_;
  ServerName server_;
  std::vector<cvssl_internal::Address> addresses_;
  std::string lastAddress_;
  bool readDone_ = false;
  bool gotData_ = false;
  bool writeFailed_ = false;
  bool timedOut_ = false;
  int readStatus_ = SSL_ERROR_NONE;
  int alertReceived_ = -1;
  std::string alertText_;
  cvssl_internal::SessionStore* sessions_ = nullptr;  // of ctx_, which outlives its use
  std::string destination_;
  bool offeredSession_ = false;
  Failure failure_;

  // Released from the bottom up: connection object, context, socket.
  Transport transport_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
};

// Takes the request's bytes before the reply buffer is touched: a caller
// may pass one buffer for both.
const char* requestApartFromReply(const char* request, size_t requestLen, const char* reply,
                                  int replySize, std::string& copy) {
  if (replySize <= 0 || requestLen == 0) return request;
  const auto req = reinterpret_cast<std::uintptr_t>(request);
  const auto out = reinterpret_cast<std::uintptr_t>(reply);
  if (req < out + static_cast<size_t>(replySize) && out < req + requestLen) {
    copy.assign(request, requestLen);
    return copy.c_str();
  }
  return request;
}

char* exchange(const char* request, const char* certKeyFile, const char* host,
               int port, char* reply, int replySize, int timeoutMs) {
  if (reply == nullptr) return nullptr;
  const size_t requestLen = request != nullptr ? std::strlen(request) : 0;
  std::string requestCopy;
  request = requestApartFromReply(request, requestLen, reply, replySize, requestCopy);
  if (replySize < 1) return reply;
  reply[0] = '\0';
  if (replySize < 2) return reply;

  ErrorQueueScope errorQueue;
  CallSettings settings;
  settings.timeoutMs = timeoutMs;
  settings.replyEnd = ReplyEnd::kFirstRead;
  ReplyTarget target;
  target.buffer = reply;
  target.bufferSize = replySize;
  Exchange ex(settings, certKeyFile, host, port, request, requestLen, target);
  Status status = ex.run();
  if (status.ok()) {
    setLastFailure(nullptr);
    return reply;
  }
  Failure failure = ex.failure();
  char text[512];
  failure.legacyText = status.writeTo(text, sizeof text);
  setLastFailure(&failure);
  return status.writeTo(reply, replySize);
}

// The settings of a call of the second interface; false, with the failure
// filled, when the options name no usable credentials.
bool settingsOf(const cvssl_options& options, CallSettings* settings, Failure* failure) {
  std::string problem;
  if (settingsFromOptions(options, settings, &problem)) return true;
  failure->code = CVSSL_E_CREDENTIALS;
  failure->phase = CVSSL_PHASE_CREDENTIALS;
  failure->message = "Unusable credentials: " + problem;
  return false;
}

int sendV2(const cvssl_options* options, const char* host, int port, const void* request,
           size_t requestLen, cvssl_reply** reply, cvssl_failure* failureOut) {
  const auto started = std::chrono::steady_clock::now();
  if (reply != nullptr) *reply = nullptr;
  ErrorQueueScope errorQueue;
  Failure failure;
  CallSettings settings;
  if (options == nullptr || reply == nullptr || (request == nullptr && requestLen > 0)) {
    failure.code = CVSSL_E_BAD_OPTION;
    failure.message = "cvssl_send needs options, a request and a place for the reply";
  } else {
    settingsOf(*options, &settings, &failure);
  }
  if (failure.failed()) {
    failure.legacyText = "<r_error>" + std::string(kMsgCertKey) + "</r_error>";
    failure.copyTo(failureOut);
    setLastFailure(&failure);
    return failure.code;
  }

  ReplyTarget target;
  Exchange ex(settings, nullptr, host, port, static_cast<const char*>(request), requestLen,
              target);
  Status status = ex.run();
  if (!status.ok()) {
    Failure result = ex.failure();
    char text[512];
    status.writeTo(text, sizeof text);
    result.legacyText = text;
    result.copyTo(failureOut);
    setLastFailure(&result);
    return result.code;
  }
  auto out = std::make_unique<cvssl_reply>();
  target.body.resize(target.bodyLen + 1);
  out->body = std::move(target.body);
  out->bodyLen = target.bodyLen;
  ex.describeSuccess(out.get());
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  *reply = out.release();
  setLastFailure(nullptr);
  return CVSSL_OK;
}

// Inside a catch-all: lets the unwinding of a cancelled thread go on
// through the caller's frames, or the process aborts. glibc's forced unwind
// is no C++ exception: it has no type.
void rethrowThreadCancellation() {
  if (abi::__cxa_current_exception_type() == nullptr) throw;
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
    ForkGuard forkGuard;
    result = exchange(request, certKeyFile, host, port, reply, replySize, timeoutMs);
  } catch (const std::bad_alloc&) {
    result = formatErr("Out of memory", reply, replySize);
  } catch (...) {
    rethrowThreadCancellation();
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

extern "C" int cvssl_send(const cvssl_options* options, const char* host, int port,
                          const void* request, size_t request_len, cvssl_reply** reply,
                          cvssl_failure* failure) {
  CancelPoint::disableForThisCall();
  int result;
  try {
    ForkGuard forkGuard;
    result = sendV2(options, host, port, request, request_len, reply, failure);
  } catch (const std::bad_alloc&) {
    result = CVSSL_E_OUT_OF_MEMORY;
  } catch (...) {
    rethrowThreadCancellation();
    result = CVSSL_E_INTERNAL;
  }
  if (result == CVSSL_E_OUT_OF_MEMORY || result == CVSSL_E_INTERNAL) {
    Failure f;
    f.code = result;
    f.message = result == CVSSL_E_OUT_OF_MEMORY ? "Out of memory" : "Internal error";
    f.legacyText = "<r_error>" + f.message + "</r_error>";
    if (failure != nullptr && failure->code == CVSSL_OK) f.copyTo(failure);
  }
  CancelPoint::restoreAfterCall();
  return result;
}

extern "C" const unsigned char* cvssl_reply_body(const cvssl_reply* reply, size_t* len) {
  if (len != nullptr) *len = reply != nullptr ? reply->bodyLen : 0;
  return reply != nullptr ? reply->body.data() : nullptr;
}

extern "C" const char* cvssl_reply_protocol(const cvssl_reply* reply) {
  return reply != nullptr ? reply->protocol.c_str() : "";
}

extern "C" const char* cvssl_reply_cipher(const cvssl_reply* reply) {
  return reply != nullptr ? reply->cipher.c_str() : "";
}

extern "C" int cvssl_reply_resumed(const cvssl_reply* reply) {
  return reply != nullptr && reply->resumed ? 1 : 0;
}

extern "C" double cvssl_reply_seconds(const cvssl_reply* reply) {
  return reply != nullptr ? reply->seconds : 0.0;
}

extern "C" const unsigned char* cvssl_reply_peer_certificate(const cvssl_reply* reply,
                                                             size_t* len) {
  const bool has = reply != nullptr && !reply->peerCertificate.empty();
  if (len != nullptr) *len = has ? reply->peerCertificate.size() : 0;
  return has ? reply->peerCertificate.data() : nullptr;
}

extern "C" int cvssl_reply_clean_close(const cvssl_reply* reply) {
  return reply != nullptr && reply->cleanClose ? 1 : 0;
}

extern "C" void cvssl_reply_free(cvssl_reply* reply) { delete reply; }

extern "C" const char* cvssl_strerror(int code) {
  switch (code) {
    case CVSSL_OK: return "no error";
    case CVSSL_E_BAD_OPTION: return "an option, argument or value is not valid";
    case CVSSL_E_LIBRARY: return "the TLS library could not be set up";
    case CVSSL_E_CREDENTIALS: return "the client key or certificate cannot be used";
    case CVSSL_E_PASSPHRASE: return "the pass-phrase is missing or wrong";
    case CVSSL_E_TRUST: return "the trusted CA file or directory cannot be used";
    case CVSSL_E_RESOLVE: return "the host name does not resolve";
    case CVSSL_E_CONNECT: return "no address of the server accepted the connection";
    case CVSSL_E_TIMEOUT: return "the time limit passed";
    case CVSSL_E_PEER_VERIFICATION: return "the server's certificate was refused";
    case CVSSL_E_CERTIFICATE_REJECTED: return "the server refused our certificate";
    case CVSSL_E_PIN_MISMATCH: return "the server's public key matches none of the pins";
    case CVSSL_E_PROTOCOL: return "the TLS handshake failed";
    case CVSSL_E_WRITE: return "the request could not be written whole";
    case CVSSL_E_READ: return "the connection failed while reading the reply";
    case CVSSL_E_NO_REPLY: return "the server closed the connection without a reply";
    case CVSSL_E_REPLY_TOO_LARGE: return "the reply exceeds the maximum size";
    case CVSSL_E_REPLY_REJECTED: return "the server rejected the request";
    case CVSSL_E_OUT_OF_MEMORY: return "out of memory";
    case CVSSL_E_INTERNAL: return "internal error";
    case CVSSL_E_REPLY_TRUNCATED: return "the reply was cut off before its end";
    default: return "unknown error";
  }
}

extern "C" unsigned long cvssl_version_num(void) { return CVSSL_VERSION_NUM; }

extern "C" int cvssl_set_max_contexts(long count) {
  if (count < 1) return CVSSL_E_BAD_OPTION;
  cvssl_internal::setMaxContexts(static_cast<size_t>(count));
  return CVSSL_OK;
}

extern "C" int cvssl_reply_peer_certificate_info(const cvssl_reply* reply,
                                                 cvssl_certificate_info* info) {
  if (reply == nullptr || !reply->peer || info == nullptr ||
      info->size < sizeof(cvssl_certificate_info)) {
    return CVSSL_E_BAD_OPTION;
  }
  return cvssl_internal::describeCertificate(reply->peer.get(), info) ? CVSSL_OK
                                                                      : CVSSL_E_INTERNAL;
}

extern "C" int cvssl_credentials_describe(const cvssl_options* options,
                                          cvssl_certificate_info* info,
                                          cvssl_failure* failure) {
  try {
    ForkGuard forkGuard;
    ErrorQueueScope errorQueue;
    Failure f;
    CallSettings settings;
    if (options == nullptr || info == nullptr || info->size < sizeof(cvssl_certificate_info)) {
      f.code = CVSSL_E_BAD_OPTION;
      f.message = "cvssl_credentials_describe needs options and a certificate record";
    } else if (!tlsLibraryReady()) {
      f.code = CVSSL_E_LIBRARY;
      f.phase = CVSSL_PHASE_LOAD;
      f.message = std::string("The TLS library could not be set up: ") + sslGlb.getErrMsg();
    } else if (settingsOf(*options, &settings, &f)) {
      cvssl_internal::describeCredentials(settings.credentials, info, &f);
    }
    if (f.failed()) {
      f.legacyText = "<r_error>" + std::string(kMsgCertKey) + "</r_error>";
      f.copyTo(failure);
    }
    return f.code;
  } catch (...) {
    return CVSSL_E_OUT_OF_MEMORY;
  }
}
