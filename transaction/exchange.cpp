// One request, one reply, over TLS with a client certificate.
//
// An exchange is a fixed sequence of steps (see run()): TLS library state,
// client context (verification on, trust, revocation checks, versions, groups
// and ciphers, key and certificate), connection object (SNI and host check), seed bytes,
// resolve, connect, handshake, pins, the key exchange's group, write, read,
// the reply's check. Each step either lets the next one run or records why
// the call ends; no exception and no signal leaves a step for a failure of
// the peer.

#include "exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "context_cache.h"
#include "expiry.h"
#include "handshake.h"
#include "cvssl/makerand.h"
#include "options_internal.h"
#include "tls_library.h"
#include "tls_policy.h"

namespace cvssl_internal {
namespace {

constexpr int kSeedBytes = 4095;

// Errors of a connection that never reached its server.
bool isConnectErrno(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == ETIMEDOUT;
}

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

namespace {

using StepFn = Progress (Exchange::*)();

// The steps whose times a reply and a failure report (see kSteps).
constexpr size_t kResolveStep = 4;
constexpr size_t kConnectStep = 5;
constexpr size_t kHandshakeStep = 6;
constexpr size_t kWriteStep = 9;

}  // namespace

Progress Exchange::advance() {
  // The indexes above name steps of this table.
  static constexpr std::array<StepFn, 12> kSteps = {
      &Exchange::checkTlsLibrary,  // the TLS library is set up
      &Exchange::acquireContext,   // credentials, trust, version: a client context
      &Exchange::newConnection,    // the connection object, told the server's name
      &Exchange::seedRandomPool,   // seed bytes into the random pool
      &Exchange::resolve,          // the server's addresses
      &Exchange::connectSocket,    // the first address that answers
      &Exchange::handshake,        // TLS, resumed where a session is kept
      &Exchange::checkPins,        // the server's key against the pins
      &Exchange::checkGroup,       // a post-quantum key exchange, where one is required
      &Exchange::writeRequest,     // the request (a failed write shows when reading)
      &Exchange::readReply,        // the reply, to the end its framing sets
      &Exchange::checkReply,       // a reply without '<' is a rejection
  };
  while (step_ < kSteps.size()) {
    if (!stepRunning_) {
      stepBegan_ = std::chrono::steady_clock::now();
      stepRunning_ = true;
    }
    const StepFn step = kSteps[step_];
    const Progress progress = (this->*step)();
    if (progress == Progress::kWaiting) return progress;
    timings_ = timingsNow();
    stepRunning_ = false;
    if (progress == Progress::kFailed) {
      failure_.timings = timings_;
      return progress;
    }
    if (step_ == kWriteStep) writeEnded_ = std::chrono::steady_clock::now();
    waits_.clear();
    ++step_;
  }
  return Progress::kDone;
}

Timings Exchange::timingsNow() const {
  const auto now = std::chrono::steady_clock::now();
  const auto seconds = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  Timings t = timings_;
  if (stepRunning_) {
    const double running = seconds(now - stepBegan_);
    switch (step_) {
      case kResolveStep: t.resolve = running; break;
      case kConnectStep: t.connect = running; break;
      case kHandshakeStep: t.handshake = running; break;
      case kWriteStep: t.write = running; break;
      default: break;
    }
  }
  const auto firstByte = conversation_.firstByteAt();
  if (firstByte != std::chrono::steady_clock::time_point()) {
    const bool afterWriting = writeEnded_ != std::chrono::steady_clock::time_point() &&
                              firstByte > writeEnded_;
    t.firstByte = afterWriting ? seconds(firstByte - writeEnded_) : 0.0;
  }
  t.total = seconds(now - started_);
  return t;
}

bool Exchange::run() {
  for (;;) {
    const Progress progress = advance();
    if (progress != Progress::kWaiting) return progress == Progress::kDone;
    for (pollfd& p : waits_) p.revents = 0;
    int polled;
    {
      CancelPoint cancelPoint;
      polled = poll(waits_.data(), waits_.size(), msUntil(wakeAt_));
    }
    if (polled < 0) {
      // Interrupted (or poll could not run): the step looks again, and
      // ends at its deadline.
      for (pollfd& p : waits_) p.revents = 0;
    }
    ready(waits_.data(), waits_.size());
  }
}

void Exchange::interest(std::vector<pollfd>* fds) const {
  fds->insert(fds->end(), waits_.begin(), waits_.end());
}

// A hung-up or failed socket counts as readable: the read says why.
void Exchange::ready(const pollfd* fds, size_t count) {
  for (size_t i = 0; i < count && i < waits_.size(); ++i) {
    short revents = fds[i].revents;
    if ((revents & (POLLHUP | POLLERR)) != 0) revents = static_cast<short>(revents | (waits_[i].events & POLLIN));
    waits_[i].revents = revents;
  }
}

Progress Exchange::waitOn(int fd, short events, const Deadline& until) {
  waits_.assign(1, pollfd{fd, events, 0});
  wakeAt_ = until.unlimited() ? std::chrono::steady_clock::time_point::max() : until.end();
  return Progress::kWaiting;
}

std::string Exchange::where() const {
  return std::string(host_ != nullptr ? host_ : "") + ":" + std::to_string(port_);
}

// Records why the call failed, with what OpenSSL, the system and the
// connection can tell at this moment, and how much of the request went out.
Progress Exchange::fail(int code, int phase, Step step, int status, std::string message,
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
  return Progress::kFailed;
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

Progress Exchange::checkTlsLibrary() {
  if (tlsLibraryReady()) return Progress::kDone;
  return fail(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kLibrary, tlsLibraryError(),
              std::string("The TLS library could not be set up: ") + tlsLibraryErrorMessage() +
                  std::to_string(tlsLibraryError()));
}

Progress Exchange::acquireContext() {
  // Options that this OpenSSL cannot honour, or that contradict each other,
  // end the call before anything is loaded.
  if (!checkTlsPolicy(settings_, &failure_)) return Progress::kFailed;
  if (!checkRevocationSettings(settings_, &failure_)) return Progress::kFailed;
  // The cache says why when there is none (credentials, trust, options the
  // TLS library refuses, or the library); no request byte has gone anywhere
  // yet.
  ctx_ = acquireClientContext(settings_, deadline_, &failure_);
  return ctx_ != nullptr ? Progress::kDone : Progress::kFailed;
}

// The connection object, told which server the certificate must name: SNI
// and a DNS-name check for a name, an IP-address check (and no SNI) for an
// IP literal. A host that cannot even be named to the TLS layer cannot be
// resolved either.
Progress Exchange::newConnection() {
  conn_ = std::make_unique<Connection>();
  conn_->transport.deadline = &deadline_;
  conn_->ssl.reset(SSL_new(ctx_.get()));
  if (!conn_->ssl) {
    return fail(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kConnectionObject, lastSslErrorCode(),
                "The TLS library could not make a connection object");
  }
  watchAlerts(conn_->ssl.get(), conn_.get());
  if (!watchRevocation(conn_->ssl.get(), &conn_->revocation)) {
    return fail(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kConnectionObject, lastSslErrorCode(),
                "The TLS library could not make a connection object");
  }
  openKeyLog();
  if (keyLog_ && !attachKeyLog(conn_->ssl.get(), keyLog_.get())) {
    return fail(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kConnectionObject, lastSslErrorCode(),
                "The TLS library could not make a connection object");
  }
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
  return Progress::kDone;
}

// The key log, when the settings name one: opened once for the exchange
// (a second connection after a refused resumption writes to it too). A
// file unfit for secrets is a warning on the reply, never a failure.
void Exchange::openKeyLog() {
  if (settings_.keyLogFile.empty() || keyLogOpened_) return;
  keyLogOpened_ = true;
  auto file = std::make_unique<KeyLogFile>();
  std::string warning;
  if (file->open(settings_.keyLogFile, &warning)) {
    keyLog_ = std::move(file);
  } else {
    warnings_.push_back(std::move(warning));
  }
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
Progress Exchange::seedRandomPool() {
  std::array<unsigned char, kSeedBytes> seed{};
  if (!createRandom(seed.data(), kSeedBytes)) {
    return fail(CVSSL_E_INTERNAL, CVSSL_PHASE_LOAD, Step::kSeed, 0, "No seed bytes could be made");
  }
  RAND_add(seed.data(), kSeedBytes, 0.0);
  return Progress::kDone;
}

// Ports are 1 to 65535; anything else is refused, never wrapped. Name
// lookups are bounded by the deadline like every other step.
Progress Exchange::resolve() {
  if (!resolution_) {
    if (port_ < 1 || port_ > 65535) {
      return fail(CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT, Step::kConnect, -1,
                  "The port " + std::to_string(port_) + " is outside 1 to 65535");
    }
    resolution_ = std::make_unique<Resolution>();
    if (!resolution_->start(server_.connectHost, port_, connectDeadline_)) {
      return waitOn(resolution_->fd(), POLLIN, connectDeadline_);
    }
  } else if (!waits_.empty()) {
    // Back from waiting for the lookup (answered, or the deadline).
    resolution_->finish();
  }
  // A fully qualified name ("host.") that the resolver does not know in that
  // form (the hosts file lists names without the dot) is looked up once
  // more as the name the certificate carries.
  if (resolution_->why() == ResolveError::kNotFound && !triedVerifyName_ &&
      !server_.ipLiteral && server_.connectHost != server_.verifyName) {
    triedVerifyName_ = true;
    resolution_ = std::make_unique<Resolution>();
    if (!resolution_->start(server_.verifyName, port_, connectDeadline_)) {
      return waitOn(resolution_->fd(), POLLIN, connectDeadline_);
    }
  }
  return resolved();
}

Progress Exchange::resolved() {
  const ResolveError why = resolution_->why();
  addresses_ = std::move(resolution_->addresses());
  resolution_.reset();
  if (!addresses_.empty()) return Progress::kDone;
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

Progress Exchange::connectSocket() {
  if (!connector_) {
    connector_ = std::make_unique<Connector>(addresses_, settings_.tcpFastOpen);
  } else {
    connector_->ready(waits_.data(), waits_.size());
  }
  if (!connector_->advance(connectDeadline_)) {
    waits_.clear();
    connector_->interest(&waits_);
    wakeAt_ = connector_->wakeAt(connectDeadline_);
    return Progress::kWaiting;
  }
  const std::unique_ptr<Connector> connector = std::move(connector_);
  ConnectOutcome& outcome = connector->outcome();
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
  conn_->fastOpened = connector->fastOpened();
  int one = 1;
  setsockopt(conn_->transport.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Progress::kDone;
}

// A server that fails the handshake in which a session was offered gets one
// more, full handshake on a new connection (no request byte has gone out
// yet), and is offered no session for a while.
Progress Exchange::handshake() {
  if (reconnecting_) {
    const Progress connected = connectSocket();
    if (connected != Progress::kDone) return connected;
    reconnecting_ = false;
  }
  const Progress progress = handshakeOnce();
  if (progress != Progress::kFailed || !conn_->offeredSession || deadline_.expired()) {
    return progress;
  }
  sessions_->refuse(destination_);
  failure_ = Failure();
  if (newConnection() == Progress::kFailed) return Progress::kFailed;
  reconnecting_ = true;
  return handshake();
}

Progress Exchange::handshakeOnce() {
  HandshakeOutcome outcome = continueHandshake(*conn_, where());
  if (outcome.ok) return Progress::kDone;
  if (outcome.waiting) {
    return waitOn(conn_->transport.socket.get(),
                  outcome.status == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_);
  }
  // With Fast Open the connect succeeded before the server was ever heard
  // from: a server that is not there shows only now, and is told as such.
  if (conn_->fastOpened && !conn_->transport.heard &&
      isConnectErrno(conn_->transport.lastErrno)) {
    const int error = conn_->transport.lastErrno;
    return fail(CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT, Step::kConnect, -1,
                "Cannot connect to " + where() +
                    (lastAddress_.empty() ? "" : " (" + lastAddress_ + ")") + ": " +
                    std::strerror(error),
                error);
  }
  failure_.verifyResult = outcome.verifyResult;
  failure_.verifyReason = outcome.verifyReason;
  if (!outcome.opensslErrors.empty()) failure_.opensslErrors = outcome.opensslErrors;
  const int sysErrno = outcome.code == CVSSL_E_PROTOCOL ? conn_->transport.lastErrno : 0;
  return fail(outcome.code, CVSSL_PHASE_HANDSHAKE, Step::kHandshake, outcome.status,
              std::move(outcome.message), sysErrno);
}

// The server's public key must match one of the pins, when pins are set.
Progress Exchange::checkPins() {
  if (settings_.pins.empty() || pinsMatch(conn_->ssl.get(), settings_.pins)) {
    return Progress::kDone;
  }
  return fail(CVSSL_E_PIN_MISMATCH, CVSSL_PHASE_HANDSHAKE, Step::kHandshake, SSL_ERROR_SSL,
              "The public key of " + where() + " matches none of the pins");
}

// Where the options require a post-quantum key exchange, a handshake that
// settled on another group ends the call here, before any request byte is
// written: a recording of this traffic must not be open to a later quantum
// computer.
Progress Exchange::checkGroup() {
  if (!settings_.requirePqGroup) return Progress::kDone;
  const std::string group = negotiatedGroup(conn_->ssl.get());
  if (isPostQuantumGroup(group)) return Progress::kDone;
  return fail(CVSSL_E_PROTOCOL, CVSSL_PHASE_HANDSHAKE, Step::kHandshake, SSL_ERROR_SSL,
              "The key exchange with " + where() + " used " +
                  (group.empty() ? std::string("no group") : group) +
                  ", not a post-quantum group (CVSSL_OPT_REQUIRE_PQ_GROUP); nothing was sent");
}

Progress Exchange::writeRequest() {
  const short events = conversation_.write(*conn_, revents());
  if (events == 0) return Progress::kDone;
  return waitOn(conn_->transport.socket.get(), events, deadline_);
}

Progress Exchange::readReply() {
  const short events = conversation_.read(*conn_);
  if (events != 0) return waitOn(conn_->transport.socket.get(), events, deadline_);
  Failure why;
  if (conversation_.judge(*conn_, where(), &why)) return Progress::kDone;
  failure_.partialReply = std::move(why.partialReply);
  return fail(why.code, why.phase, why.step, why.stepStatus, why.message, why.sysErrno);
}

Progress Exchange::checkReply() {
  keepSession();
  const auto& body = conversation_.body();
  if (!settings_.rejectWithoutLt ||
      std::memchr(body.data(), '<', conversation_.length()) != nullptr) {
    return Progress::kDone;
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
  reply->address = lastAddress_;
  reply->ocspStatus = conn_->revocation.ocspStatus;
  // A resumed TLS 1.2 handshake never asks about a staple: its session was
  // checked at the full handshake that made it.
  if (settings_.ocsp != OcspMode::kOff && reply->resumed) {
    reply->ocspStatus = CVSSL_OCSP_STATUS_RESUMED;
  }
  reply->timings = timingsNow();
  const std::time_t now = std::time(nullptr);
  ownExpiryWarnings(ctx_.get(), settings_.expiryWarningDays, now, &reply->warnings);
  serverExpiryWarnings(conn_->ssl.get(), settings_.expiryWarningDays, now, &reply->warnings);
  reply->warnings.insert(reply->warnings.end(), warnings_.begin(), warnings_.end());
  reply->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return reply;
}

}  // namespace cvssl_internal
