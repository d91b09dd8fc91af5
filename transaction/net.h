// The network half of an exchange: the deadline, waiting on a socket,
// host forms, bounded name lookups and connecting. Internal to the library.
#ifndef CVSSL_NET_H
#define CVSSL_NET_H

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace cvssl_internal {

// Owns one descriptor: closes it once, when replaced or destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One deadline for resolving, connecting, the handshake, writing and
// reading. A negative limit means none.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : unlimited_(timeoutMs < 0),
        end_(std::chrono::steady_clock::now() +
             std::chrono::milliseconds(unlimited_ ? 0 : timeoutMs)) {}

  // Milliseconds left, for poll: -1 without a limit, 0 once expired.
  int remainingMs() const;
  bool expired() const {
    return !unlimited_ && std::chrono::steady_clock::now() >= end_;
  }
  bool unlimited() const { return unlimited_; }
  std::chrono::steady_clock::time_point end() const { return end_; }
  // The earlier of this deadline and other.
  Deadline capped(const Deadline& other) const {
    if (other.unlimited_ || (!unlimited_ && end_ <= other.end_)) return *this;
    return other;
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

// Milliseconds until when, for poll: -1 for time_point::max(), 0 once
// passed.
int msUntil(std::chrono::steady_clock::time_point when);

// Waits until fd is ready for one of events. Returns the events that are
// ready (POLLHUP and POLLERR count as readable), or 0 when the deadline
// passed first or poll failed.
short waitFor(int fd, short events, const Deadline& deadline);

// What the caller's host text means: the text to resolve and connect to,
// the name or address the server's certificate must carry (also sent as
// SNI for a name), and whether that is an IP literal.
//   "tx.example.com."  -> name "tx.example.com" (one trailing dot dropped)
//   "[::1]"            -> IP literal ::1 (brackets dropped)
//   "fe80::1%eth0"     -> IP literal fe80::1, connected with its zone
struct ServerName {
  std::string connectHost;
  std::string verifyName;
  bool ipLiteral = false;

  // False for a host that names nothing (empty, ".", "[]").
  bool parse(const char* host);
};

// One resolved address.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
};

// Why resolveHost returned no address.
enum class ResolveError {
  kNone,      // addresses were found
  kNotFound,  // the resolver answered: the name has no address
  kTimedOut,  // the deadline passed before the resolver answered
  kBusy,      // no lookup could be started (too many pending, no thread)
};

// Resolves host for port, no longer than the deadline allows; an empty
// result when the name does not resolve in time, and then, when why is
// given, the reason in *why. The order is the resolver's. Numeric addresses
// are converted at once; names are looked up by the lookup threads of
// resolver.cpp.
std::vector<Address> resolveHost(const std::string& host, int port,
                                 const Deadline& deadline, ResolveError* why = nullptr);

struct ConnectOutcome {
  UniqueFd socket;            // connected and non-blocking, or invalid
  bool triedConnect = false;  // some socket was made and a connect started
  int socketResult = -1;      // what socket() returned when none could be made
  int lastErrno = 0;          // why the last attempt that ended failed
  const Address* lastTried = nullptr;  // the connected address, or the last one tried
};

// "127.0.0.1:7443", "[::1]:7443".
std::string addressText(const Address& address);

// Connects to the first address that answers, racing them as Happy
// Eyeballs does (RFC 8305): families alternate, the next attempt starts
// 250 ms after the previous one unless that has failed sooner, the first
// connection wins and the others are closed. For a caller that waits with
// poll: advance, then wait on interest() until wakeAt(), and again.
class Connector {
 public:
  // addresses must outlive the connector. With fastOpen, each socket asks
  // for TCP Fast Open: a connect to a server that gave us a cookie succeeds
  // at once, and the SYN carries the first bytes written.
  Connector(const std::vector<Address>& addresses, bool fastOpen);

  // Starts the attempts that are due and takes the answers of those that
  // polled ready (revents given through ready()). True when it is over:
  // outcome() has the connected socket, or why there is none.
  bool advance(const Deadline& deadline);
  // The sockets to poll (POLLOUT), appended to fds, in the order ready()
  // wants their revents back.
  void interest(std::vector<pollfd>* fds) const;
  void ready(const pollfd* fds, std::size_t count);
  // When advance must run even if no socket is ready.
  std::chrono::steady_clock::time_point wakeAt(const Deadline& deadline) const;

  ConnectOutcome& outcome() { return outcome_; }
  // True when the connection was opened by Fast Open without a handshake
  // yet: whether the server is there shows only when it answers.
  bool fastOpened() const { return fastOpened_; }

 private:
  void startDue();

  std::vector<const Address*> order_;
  const bool fastOpen_;
  bool fastOpened_ = false;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point nextStart_;
  std::vector<UniqueFd> attempts_;       // connecting, in the order started
  std::vector<const Address*> tried_;    // the address of each attempt
  std::vector<short> revents_;           // of each attempt, from the last poll
  ConnectOutcome outcome_;
  bool over_ = false;
};

// The whole race, waiting on its own (see Connector).
ConnectOutcome connectFirst(const std::vector<Address>& addresses, const Deadline& deadline,
                            bool fastOpen = false);

}  // namespace cvssl_internal

#endif
