// One request, one reply, over TLS with a client certificate: the one
// pipeline that both interfaces run. Internal.
#ifndef CVSSL_EXCHANGE_H
#define CVSSL_EXCHANGE_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "call_settings.h"
#include "key_log.h"
#include "failure.h"
#include "net.h"
#include "resolver.h"
#include "revocation.h"
#include "session_store.h"
#include "ssl_handles.h"
#include "transport.h"

struct cvssl_reply;

namespace cvssl_internal {

// One connection attempt: the socket and the TLS connection over it, and
// the alert the server sent. A second attempt (after a failed resumption)
// starts from a new one. Released in order: TLS connection, then socket.
struct Connection {
  Transport transport;
  SslPtr ssl;
  bool started = false;     // the handshake has begun (the socket BIO is set)
  bool fastOpened = false;  // connected by Fast Open: not yet known to be there
  int alert = -1;  // alert received from the server (close_notify aside), -1 for none
  std::string alertText;
  bool offeredSession = false;
  RevocationCheck revocation;  // what the server's certificate's revocation checks found
};

// True when the server's alert on conn says it refused our certificate.
bool refusedOurCertificate(const Connection& conn);

// Writing the request and reading the reply on an established connection,
// and judging how the reply ended.
class Conversation {
 public:
  Conversation(const CallSettings& settings, const void* request, size_t requestLen)
      : settings_(settings),
        request_(static_cast<const char*>(request)),
        requestLen_(requestLen) {}

  // Writes the whole request, unless the server answers or closes first.
  // Returns the poll events to wait for on the socket before calling again
  // (revents: what that wait found, 0 for none), or 0 once the writing is
  // over.
  short write(Connection& conn, short revents);
  // Reads until the reply is complete or the connection can give no more;
  // returns as write does.
  short read(Connection& conn);
  // True when a whole reply came; otherwise fills failure (code, phase,
  // step, message, partial reply) for the server named where.
  bool judge(const Connection& conn, const std::string& where, Failure* failure);

  // How much of the request the TLS layer took, and whether the server may
  // have received it, given how the exchange ended.
  int requestSent() const;
  bool writing() const { return writeStarted_; }

  const std::vector<unsigned char>& body() const { return body_; }
  size_t length() const { return length_; }
  bool cleanClose() const { return cleanClose_; }
  // When the first byte of the reply came; time_point() before.
  std::chrono::steady_clock::time_point firstByteAt() const { return firstByteAt_; }
  std::vector<unsigned char> takeBody();

 private:
  bool readOnce(Connection& conn);
  char* readRoom(int* room);
  bool took(int n);
  bool endedCleanly(const Connection& conn);
  void failed(const Connection& conn, const std::string& where, Failure* failure) const;

  static constexpr size_t kReadChunk = 16384;

  const CallSettings& settings_;
  const char* const request_;
  const size_t requestLen_;
  size_t taken_ = 0;  // request bytes the TLS layer took
  bool writeStarted_ = false;
  bool writeFailed_ = false;
  int writeWait_ = SSL_ERROR_NONE;  // what the writing waits for
  int readAttempts_ = 0;
  bool readDone_ = false;
  bool timedOut_ = false;
  bool cleanClose_ = false;
  int readStatus_ = SSL_ERROR_NONE;
  std::vector<unsigned char> body_;
  size_t length_ = 0;
  std::chrono::steady_clock::time_point firstByteAt_;
};

// What a step of an exchange, or the exchange, has come to.
enum class Progress {
  kDone,     // this step is done (the exchange: a reply)
  kFailed,   // the exchange ends with failure()
  kWaiting,  // waits for interest() to be ready, or for wakeAt()
};

// The steps of one exchange, in order (see advance()). Every failure leaves
// its account in failure(); nothing is thrown for a failure of the peer.
// A step that would wait for the network returns instead, saying what it
// waits for, and goes on where it stopped when advanced again: run() waits
// for one exchange, a batch (multi.cpp) for many at once.
class Exchange {
 public:
  // A batch caps the exchange's own limits with its deadline.
  Exchange(const CallSettings& settings, const char* host, int port, const void* request,
           size_t requestLen, const Deadline& cap = Deadline(-1));
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the steps, waiting for the network, until one fails or all are
  // done: true for a reply.
  bool run();

  // Runs the steps until one fails, waits, or all are done.
  Progress advance();
  // While waiting: the descriptors to poll, appended to fds; after the
  // poll, ready() takes their revents back, in the same order.
  void interest(std::vector<pollfd>* fds) const;
  void ready(const pollfd* fds, size_t count);
  // While waiting: when to advance even if nothing is ready (a deadline, or
  // the next address to try); time_point::max() for never.
  std::chrono::steady_clock::time_point wakeAt() const { return wakeAt_; }

  const Failure& failure() const { return failure_; }
  Conversation& conversation() { return conversation_; }
  // A failure found in a reply after the exchange itself succeeded (the
  // legacy adapter's checks of its text), with the exchange's delivery and
  // address.
  Failure failureOfReply(int code, int phase, Step step, int status, std::string message) const;
  // The reply of a successful exchange as the second interface gives it,
  // timed from started.
  std::unique_ptr<cvssl_reply> takeReply(std::chrono::steady_clock::time_point started);
  std::string where() const;

 private:
  Progress fail(int code, int phase, Step step, int status, std::string message,
                int sysErrno = 0);
  // The phases' times so far, the running step's up to now.
  Timings timingsNow() const;
  Progress waitOn(int fd, short events, const Deadline& until);
  short revents() const { return waits_.empty() ? 0 : waits_.front().revents; }

  Progress checkTlsLibrary();
  Progress acquireContext();
  Progress newConnection();
  void openKeyLog();
  void offerSession(const std::string& verifyName);
  Progress seedRandomPool();
  Progress resolve();
  Progress resolved();
  Progress connectSocket();
  Progress handshake();
  Progress handshakeOnce();
  Progress checkPins();
  Progress checkGroup();
  Progress writeRequest();
  Progress readReply();
  Progress checkReply();
  void keepSession();

  const CallSettings& settings_;
  const char* const host_;
  const int port_;
  const Deadline deadline_;
  const Deadline connectDeadline_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  size_t step_ = 0;  // the step that runs next
  bool stepRunning_ = false;  // step_ has begun and waits
  std::chrono::steady_clock::time_point stepBegan_;
  std::chrono::steady_clock::time_point writeEnded_;
  Timings timings_;
  std::vector<pollfd> waits_;  // what the step waits for
  std::chrono::steady_clock::time_point wakeAt_;
  ServerName server_;
  std::unique_ptr<Resolution> resolution_;  // while resolving
  bool triedVerifyName_ = false;
  std::vector<Address> addresses_;
  std::unique_ptr<Connector> connector_;  // while connecting
  std::string lastAddress_;
  SslCtxPtr ctx_;
  SessionStore* sessions_ = nullptr;  // of ctx_
  std::string destination_;
  std::unique_ptr<KeyLogFile> keyLog_;  // when asked for and fit for use
  bool keyLogOpened_ = false;            // tried once for the exchange
  std::vector<std::string> warnings_;
  std::unique_ptr<Connection> conn_;
  bool reconnecting_ = false;  // a second connection after a failed resumption
  Conversation conversation_;
  Failure failure_;
};

}  // namespace cvssl_internal

#endif
