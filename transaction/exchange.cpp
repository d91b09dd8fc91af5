// One request, one reply, over TLS with a client certificate.
//
// An exchange is a fixed sequence of steps (see run()): TLS library state,
// client context (verification on, trust, minimum version, key and
// certificate), connection object (SNI and host check), seed bytes,
// resolve, connect, handshake, pins, write, read, the reply's check. Each
// step either lets the next one run or records why the call ends; no
// exception and no signal leaves a step for a failure of the peer.

#include "exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "context_cache.h"
#include "handshake.h"
#include "cvssl/makerand.h"
#include "options_internal.h"
#include "tls_library.h"

namespace cvssl_internal {
namespace {

constexpr int kSeedBytes = 4095;

int lastSslErrorCode() { return static_cast<int>(ERR_peek_last_error() & 0x7fffffffUL); }

// The limit of resolving and connecting: the connect limit when it is the
// shorter one.
int connectLimit(const CallSettings& s) {
  return s.connectTimeoutMs >= 0 && (s.timeoutMs < 0 || s.connectTimeoutMs < s.timeoutMs)
             ? s.connectTimeoutMs
             : s.timeoutMs;
}

}  // namespace

Exchange::Exchange(const CallSettings& settings, const char* host, int port,
                   const void* request, size_t requestLen, const Deadline& cap)
    : settings_(settings),
      host_(host),
      port_(port),
      deadline_(Deadline(settings.timeoutMs).capped(cap)),
      connectDeadline_(Deadline(connectLimit(settings)).capped(cap)),
      conversation_(settings, request, requestLen) {}

bool Exchange::run() {
  using StepFn = bool (Exchange::*)();
  static constexpr StepFn kSteps[] = {
      &Exchange::checkTlsLibrary,  // the TLS library is set up
      &Exchange::acquireContext,   // credentials, trust, version: a client context
      &Exchange::newConnection,    // the connection object, told the server's name
      &Exchange::seedRandomPool,   // seed bytes into the random pool
      &Exchange::resolve,          // the server's addresses
      &Exchange::connectSocket,    // the first address that answers
      &Exchange::handshake,        // TLS, resumed where a session is kept
      &Exchange::checkPins,        // the server's key against the pins
      &Exchange::writeRequest,     // the request (a failed write shows when reading)
      &Exchange::readReply,        // the reply, to the end its framing sets
      &Exchange::checkReply,       // a reply without '<' is a rejection
  };
  for (StepFn step : kSteps) {
    if (!(this->*step)()) return false;
  }
  return true;
}

std::string Exchange::where() const {
  return std::string(host_ != nullptr ? host_ : "") + ":" + std::to_string(port_);
}

// Records why the call failed, with what OpenSSL, the system and the
// connection can tell at this moment, and how much of the request went out.
bool Exchange::fail(int code, int phase, Step step, int status, std::string message,
                    int sysErrno) {
  failure_.code = code;
  failure_.phase = phase;
  failure_.step = step;
  failure_.stepStatus = status;
  failure_.message = std::move(message);
  if (failure_.opensslErrors.empty()) failure_.opensslErrors = drainOpenSslErrors();
  if (sysErrno != 0) failure_.sysErrno = sysErrno;
  if (conn_ && conn_->alert >= 0) {
    failure_.tlsAlert = conn_->alert;
    failure_.tlsAlertText = conn_->alertText;
  }
  if (!lastAddress_.empty()) failure_.address = lastAddress_;
  failure_.requestSent = conversation_.requestSent();
  // A TLS 1.3 server that refuses our certificate has not accepted the
  // handshake: whatever we wrote after our Finished it never processed.
  const bool refusedUnprocessed = conn_ && conn_->ssl && refusedOurCertificate(*conn_) &&
                                  SSL_version(conn_->ssl.get()) == TLS1_3_VERSION &&
                                  conversation_.length() == 0;
  failure_.mayHaveArrived = failure_.requestSent != CVSSL_REQUEST_NONE && !refusedUnprocessed;
  return false;
}

Failure Exchange::failureOfReply(int code, int phase, Step step, int status,
                                 std::string message) const {
  Failure f;
  f.code = code;
  f.phase = phase;
  f.step = step;
  f.stepStatus = status;
  f.message = std::move(message);
  f.address = lastAddress_;
  f.requestSent = conversation_.requestSent();
  f.mayHaveArrived = true;
  return f;
}

bool Exchange::checkTlsLibrary() {
  if (tlsLibraryReady()) return true;
  return fail(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kLibrary, tlsLibraryError(),
              std::string("The TLS library could not be set up: ") + tlsLibraryErrorMessage() +
                  std::to_string(tlsLibraryError()));
}

bool Exchange::acquireContext() {
  // The cache says why when there is none (credentials, trust or the
  // library); no request byte has gone anywhere yet.
  ctx_ = acquireClientContext(settings_, deadline_, &failure_);
  return ctx_ != nullptr;
}

// The connection object, told which server the certificate must name: SNI
// and a DNS-name check for a name, an IP-address check (and no SNI) for an
// IP literal. A host that cannot even be named to the TLS layer cannot be
// resolved either.
bool Exchange::newConnection() {
  conn_ = std::make_unique<Connection>();
  conn_->transport.deadline = &deadline_;
  conn_->ssl.reset(SSL_new(ctx_.get()));
  if (!conn_->ssl) {
    return fail(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kConnectionObject, lastSslErrorCode(),
                "The TLS library could not make a connection object");
  }
  watchAlerts(conn_->ssl.get(), conn_.get());
  if (host_ == nullptr || !server_.parse(host_)) {
    return fail(CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE, Step::kResolve, 0, "The host name is empty");
  }
  ServerName expected = server_;
  if (!settings_.peerName.empty() && !expected.parse(settings_.peerName.c_str())) {
    return fail(CVSSL_E_BAD_OPTION, CVSSL_PHASE_RESOLVE, Step::kResolve, 0,
                "The peer name is empty");
  }
  if (!nameServer(conn_->ssl.get(), expected)) {
    return fail(CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE, Step::kResolve, 0,
                "The name " + expected.verifyName + " cannot be checked in a certificate");
  }
  offerSession(expected.verifyName);
  return true;
}

// Offers the session kept for this destination, if there is one and its
// server has not failed a resumption lately. Never with early data: a
// replayed transaction is not safe.
void Exchange::offerSession(const std::string& verifyName) {
  sessions_ = settings_.sessionResumption ? sessionStoreOf(ctx_.get()) : nullptr;
  if (sessions_ == nullptr) return;
  destination_ = std::string(host_) + "\n" + std::to_string(port_) + "\n" + verifyName;
  if (sessions_->refused(destination_)) return;
  SslSessionPtr session = sessions_->find(destination_);
  conn_->offeredSession = session && SSL_set_session(conn_->ssl.get(), session.get()) == 1;
}

// The seed bytes come from the clock and the process identifier: they are
// predictable, so they go into the pool credited with no entropy.
bool Exchange::seedRandomPool() {
  std::array<unsigned char, kSeedBytes> seed{};
  if (!createRandom(seed.data(), kSeedBytes)) {
    return fail(CVSSL_E_INTERNAL, CVSSL_PHASE_LOAD, Step::kSeed, 0, "No seed bytes could be made");
  }
  RAND_add(seed.data(), kSeedBytes, 0.0);
  return true;
}

// Ports are 1 to 65535; anything else is refused, never wrapped. Name
// lookups are bounded by the deadline like every other step.
bool Exchange::resolve() {
  if (port_ < 1 || port_ > 65535) {
    return fail(CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT, Step::kConnect, -1,
                "The port " + std::to_string(port_) + " is outside 1 to 65535");
  }
  ResolveError why = ResolveError::kNone;
  addresses_ = resolveHost(server_.connectHost, port_, connectDeadline_, &why);
  // A fully qualified name ("host.") that the resolver does not know in that
  // form (the hosts file lists names without the dot) is looked up once
  // more as the name the certificate carries.
  if (why == ResolveError::kNotFound && !server_.ipLiteral &&
      server_.connectHost != server_.verifyName) {
    addresses_ = resolveHost(server_.verifyName, port_, connectDeadline_, &why);
  }
  if (!addresses_.empty()) return true;
  if (why == ResolveError::kBusy) {
    return fail(CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE, Step::kResolve, 0,
                std::string("No lookup of ") + host_ +
                    " could be started: too many name lookups are waiting");
  }
  if (why == ResolveError::kTimedOut || connectDeadline_.expired()) {
    return fail(CVSSL_E_TIMEOUT, CVSSL_PHASE_RESOLVE, Step::kResolve, 0,
                std::string("Resolving ") + host_ + " took longer than the time limit");
  }
  return fail(CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE, Step::kResolve, 0,
              std::string("The host name ") + host_ + " does not resolve");
}

bool Exchange::connectSocket() {
  ConnectOutcome outcome = connectFirst(addresses_, connectDeadline_);
  if (outcome.lastTried != nullptr) lastAddress_ = addressText(*outcome.lastTried);
  if (!outcome.socket.valid()) {
    if (!outcome.triedConnect) {
      return fail(CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT, Step::kSocket, outcome.socketResult,
                  "No socket could be made", outcome.lastErrno);
    }
    if (outcome.lastErrno == ETIMEDOUT && connectDeadline_.expired()) {
      return fail(CVSSL_E_TIMEOUT, CVSSL_PHASE_CONNECT, Step::kConnect, -1,
                  "Connecting to " + where() + " took longer than the time limit", ETIMEDOUT);
    }
    return fail(CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT, Step::kConnect, -1,
                "Cannot connect to " + where() +
                    (lastAddress_.empty() ? "" : " (" + lastAddress_ + ")") + ": " +
                    std::strerror(outcome.lastErrno),
                outcome.lastErrno);
  }
  conn_->transport.socket = std::move(outcome.socket);
  int one = 1;
  setsockopt(conn_->transport.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// A server that fails the handshake in which a session was offered gets one
// more, full handshake on a new connection (no request byte has gone out
// yet), and is offered no session for a while.
bool Exchange::handshake() {
  if (handshakeOnce()) return true;
  if (!conn_->offeredSession || deadline_.expired()) return false;
  sessions_->refuse(destination_);
  failure_ = Failure();
  return newConnection() && connectSocket() && handshakeOnce();
}

bool Exchange::handshakeOnce() {
  HandshakeOutcome outcome = runHandshake(*conn_, where());
  if (outcome.ok) return true;
  failure_.verifyResult = outcome.verifyResult;
  failure_.verifyReason = outcome.verifyReason;
  if (!outcome.opensslErrors.empty()) failure_.opensslErrors = outcome.opensslErrors;
  const int sysErrno = outcome.code == CVSSL_E_PROTOCOL ? conn_->transport.lastErrno : 0;
  return fail(outcome.code, CVSSL_PHASE_HANDSHAKE, Step::kHandshake, outcome.status,
              std::move(outcome.message), sysErrno);
}

// The server's public key must match one of the pins, when pins are set.
bool Exchange::checkPins() {
  if (settings_.pins.empty() || pinsMatch(conn_->ssl.get(), settings_.pins)) return true;
  return fail(CVSSL_E_PIN_MISMATCH, CVSSL_PHASE_HANDSHAKE, Step::kHandshake, SSL_ERROR_SSL,
              "The public key of " + where() + " matches none of the pins");
}

bool Exchange::writeRequest() {
  conversation_.write(*conn_);
  return true;
}

bool Exchange::readReply() {
  conversation_.read(*conn_);
  Failure why;
  if (conversation_.judge(*conn_, where(), &why)) return true;
  failure_.partialReply = std::move(why.partialReply);
  return fail(why.code, why.phase, why.step, why.stepStatus, why.message, why.sysErrno);
}

bool Exchange::checkReply() {
  keepSession();
  const auto& body = conversation_.body();
  if (!settings_.rejectWithoutLt ||
      std::memchr(body.data(), '<', conversation_.length()) != nullptr) {
    return true;
  }
  return fail(CVSSL_E_REPLY_REJECTED, CVSSL_PHASE_REPLY, Step::kReply, 0,
              "The server " + where() + " rejected the request: its reply holds no \"<\"");
}

// After a complete exchange: keeps the connection's session (with the
// newest ticket the server sent) for the next call to this destination,
// and ends the connection with close_notify, without which OpenSSL would
// mark the session as not resumable. A session made by a renegotiation is
// not kept: it was never offered a ticket.
void Exchange::keepSession() {
  SSL* ssl = conn_->ssl.get();
  if (sessions_ != nullptr && !destination_.empty() && SSL_total_renegotiations(ssl) == 0) {
    SSL_SESSION* session = SSL_get_session(ssl);
    if (session != nullptr && SSL_SESSION_is_resumable(session) == 1) {
      sessions_->keep(destination_, session);
    }
  }
  ERR_clear_error();
  SSL_shutdown(ssl);
  ERR_clear_error();
}

std::unique_ptr<cvssl_reply> Exchange::takeReply(std::chrono::steady_clock::time_point started) {
  auto reply = std::make_unique<cvssl_reply>();
  reply->bodyLen = conversation_.length();
  reply->body = conversation_.takeBody();
  describeConnection(conn_->ssl.get(), reply.get());
  reply->cleanClose = conversation_.cleanClose();
  reply->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return reply;
}

}  // namespace cvssl_internal
