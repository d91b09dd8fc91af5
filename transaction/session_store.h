// TLS sessions kept for resumption, in process memory only. Each kept
// client context carries a store of its own, so that whatever rebuilds the
// context (a new key file, new trust) drops its sessions with it.
#ifndef CVSSL_SESSION_STORE_H
#define CVSSL_SESSION_STORE_H

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <string>

#include <openssl/ssl.h>

namespace cvssl_internal {

struct SslSessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

class SessionStore {
 public:
  // At most this many destinations keep a session; the oldest goes first.
  static constexpr size_t kMaxSessions = 64;
  // No session is offered later than this after it was made.
  static constexpr std::chrono::seconds kMaxAge{3600};

  // The session for a destination, if one is kept and has not expired.
  SslSessionPtr find(const std::string& destination);
  // Keeps a reference to session for the destination, until the lifetime
  // the server gave it (at most kMaxAge).
  void keep(const std::string& destination, SSL_SESSION* session);
  // A destination whose server failed a handshake in which a session was
  // offered: its session goes, and none is offered there for a pause
  // (kRefusalPause), after which a session from a later full handshake is
  // offered again: a server that lost its ticket keys in a restart, or a
  // network glitch, must not cost full handshakes for the process's life.
  void refuse(const std::string& destination);
  bool refused(const std::string& destination);

  static constexpr std::chrono::minutes kRefusalPause{5};
  // For tests: a shorter pause for every store of the process.
  static void setRefusalPauseForTests(std::chrono::milliseconds pause);

 private:
  struct Entry {
    std::string destination;
    SslSessionPtr session;
    std::chrono::steady_clock::time_point expires;
  };

  std::mutex mutex_;
  std::list<Entry> entries_;  // most recent first
  std::map<std::string, std::chrono::steady_clock::time_point> refused_;  // until when
};

// Gives ctx a store of its own; false when out of memory.
bool attachSessionStore(SSL_CTX* ctx);
// The store of ctx, or null when it has none.
SessionStore* sessionStoreOf(SSL_CTX* ctx);

}  // namespace cvssl_internal

#endif
