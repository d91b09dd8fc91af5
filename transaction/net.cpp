/*
 * Carries an exchange from the caller's host text to a connected socket. ServerName::parse splits
 * that text into what to connect to and what a certificate must show. A Connector then races the
 * resolved addresses: each advance takes in finished attempts and starts due ones, and between
 * calls the owner polls the sockets from interest until wakeAt and hands the results to ready.
 * connectFirst is that loop run to its end for a caller with nothing else to wait on. Addresses
 * are held by pointer throughout, so the caller's vector must stay alive and unchanged.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace cvssl_internal {

// Takes ownership of fd and closes the descriptor held before. fd must not be the one already
// held: it would be closed and its number kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int Deadline::remainingMs() const {
  // Without a limit, end_ is just the time of construction, so this test has to come first.
  if (unlimited_) return -1;
  // Rounded up so that 0 means the deadline has really passed: 0.3 ms left gives 1, where rounding
  // down would make callers give up early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      end_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

short waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    // Computed afresh on each pass, so an interrupted poll resumes with the time that is left, not
    // the full limit.
    int left = deadline.remainingMs();
    if (left == 0) return 0;
    pollfd p{fd, events, 0};
    int r;
    {
      CancelPoint cancelPoint;
      r = poll(&p, 1, left);
    }
    if (r > 0) {
      // A hung-up or failed socket is "readable": the read reports why.
      if ((p.revents & (POLLHUP | POLLERR)) != 0) p.revents |= (events & POLLIN);
      if (p.revents != 0) return p.revents;
    }
    if (r < 0 && errno != EINTR) return 0;
  }
}

// ---------------------------------------------------------------------------
// Host forms

namespace {

bool isIpv4Literal(const std::string& text) {
  // inet_pton takes only the full four-part form, so "127.1" is not a literal here and goes on as
  // a name.
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool isIpv6Literal(const std::string& text) {
  in6_addr addr;
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

bool ServerName::parse(const char* host) {
  std::string text(host);
  // "[v6]" and "[v6%zone]": the brackets of a URL's host part.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    // Brackets come off only around an IPv6 address, and the zone stays for the next step:
    // "[fe80::1%eth0]" becomes "fe80::1%eth0", while "[name]" is left as it is.
    std::string inner = text.substr(1, text.size() - 2);
    if (isIpv6Literal(inner.substr(0, inner.find('%')))) text = inner;
  }
  // An IPv6 literal with a zone: the zone chooses the interface to connect
  // through; the certificate carries the address alone.
  size_t percent = text.find('%');
  if (percent != std::string::npos && percent > 0 &&
      isIpv6Literal(text.substr(0, percent))) {
    connectHost = text;
    verifyName = text.substr(0, percent);
    ipLiteral = true;
    return true;
  }
  if (isIpv4Literal(text) || isIpv6Literal(text)) {
    connectHost = verifyName = text;
    ipLiteral = true;
    return true;
  }
  // A name. A trailing dot marks it fully qualified for the resolver; SNI
  // and certificates carry names without it (RFC 6066, section 3).
  connectHost = text;
  verifyName = text;
  // The size test keeps a lone "." whole, so that the return below can refuse it.
  if (verifyName.size() > 1 && verifyName.back() == '.') verifyName.pop_back();
  ipLiteral = false;
  return !verifyName.empty() && verifyName != ".";
}

// ---------------------------------------------------------------------------
// Connecting

std::string addressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
    return std::string("[") + text + "]:" + std::to_string(port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.addr);
  inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  port = ntohs(in4->sin_port);
  return std::string(text) + ":" + std::to_string(port);
}

namespace {

constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// The addresses in the order of attempts: the resolver's first family
// first, then the families taking turns, each in the resolver's order.
std::vector<const Address*> attemptOrder(const std::vector<Address>& addresses) {
  std::vector<const Address*> first, other, out;
  for (const Address& a : addresses) {
    (a.family == addresses.front().family ? first : other).push_back(&a);
  }
  // With A1, A2, A3 of the first family and B1 of the other, the order is A1, B1, A2, A3: once one
  // list runs out, the rest of the other follows.
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

}  // namespace

int msUntil(std::chrono::steady_clock::time_point when) {
  if (when == std::chrono::steady_clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

namespace {

// Why a connection attempt failed, or 0 when it is connected.
int connectError(int fd) {
  // Reading SO_ERROR also clears it, so the result must be kept from this one call.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
  return soError;
}

}  // namespace

Connector::Connector(const std::vector<Address>& addresses, bool fastOpen)
    : order_(attemptOrder(addresses)), fastOpen_(fastOpen) {}

void Connector::startDue() {
  // The next attempt when it is due, or at once when none runs.
  while (next_ < order_.size() &&
         (attempts_.empty() || std::chrono::steady_clock::now() >= nextStart_)) {
    const Address& a = *order_[next_++];
    UniqueFd fd(socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol));
    if (!fd.valid()) {
      outcome_.socketResult = fd.get();
      outcome_.lastErrno = errno;
      continue;
    }
    // Set before connect, so the outcome tells a refused connection from a socket that could not
    // be made.
    outcome_.triedConnect = true;
    outcome_.lastTried = &a;
    if (fastOpen_) {
      // Refused by a kernel without Fast Open: the connection goes on
      // without it.
      int one = 1;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.addrlen) == 0) {
      // An immediate success with Fast Open requested may mean that no packet has been sent yet,
      // so it is flagged as unproven.
      fastOpened_ = fastOpen_;
      outcome_.socket = std::move(fd);
      over_ = true;
      return;
    }
    if (errno != EINPROGRESS) {  // failed at once: try the next now
      outcome_.lastErrno = errno;
      continue;
    }
    // attempts_, tried_ and revents_ share one index and must grow and shrink together. The zero
    // keeps advance from judging this socket before a poll has reported on it.
    attempts_.push_back(std::move(fd));
    tried_.push_back(&a);
    revents_.push_back(0);
    // With three silent addresses, attempts start at about 0, 250 and 500 ms.
    nextStart_ = std::chrono::steady_clock::now() + kAttemptDelay;
  }
}

bool Connector::advance(const Deadline& deadline) {
  if (over_) return true;
  bool someFailed = false;
  // Runs backwards so that erasing an entry does not shift those still to be visited.
  for (std::size_t i = attempts_.size(); i-- > 0;) {
    if (revents_[i] == 0) continue;
    const int error = connectError(attempts_[i].get());
    outcome_.lastTried = tried_[i];
    if (error == 0) {
      outcome_.socket = std::move(attempts_[i]);
      attempts_.clear();  // the other attempts close
      over_ = true;
      return true;
    }
    outcome_.lastErrno = error;
    attempts_.erase(attempts_.begin() + static_cast<long>(i));
    tried_.erase(tried_.begin() + static_cast<long>(i));
    revents_.erase(revents_.begin() + static_cast<long>(i));
    someFailed = true;
  }
  // A failure cancels the rest of the 250 ms wait. One replacement starts now, and if it is left
  // connecting it sets a new delay for the one after it.
  if (someFailed) nextStart_ = std::chrono::steady_clock::now();
  startDue();
  if (over_) return true;
  // startDue keeps going while nothing is in flight, so no attempts here means the list is used
  // up. An empty address list also ends here, on the first call.
  if (attempts_.empty() && next_ >= order_.size()) return over_ = true;  // every address failed
  // Checked last, so a connection that completed just as time ran out still counts.
  if (deadline.expired()) {
    attempts_.clear();
    outcome_.lastErrno = ETIMEDOUT;
    return over_ = true;
  }
  return false;
}

void Connector::interest(std::vector<pollfd>* fds) const {
  for (const UniqueFd& fd : attempts_) fds->push_back(pollfd{fd.get(), POLLOUT, 0});
}

// fds must be in the order interest appended them, with no advance in between, since results are
// matched to attempts by position.
void Connector::ready(const pollfd* fds, std::size_t count) {
  for (std::size_t i = 0; i < count && i < revents_.size(); ++i) revents_[i] = fds[i].revents;
}

std::chrono::steady_clock::time_point Connector::wakeAt(const Deadline& deadline) const {
  auto wake = deadline.unlimited() ? std::chrono::steady_clock::time_point::max() : deadline.end();
  // The next start matters only while addresses remain; otherwise a start time already past would
  // make the caller's poll return at once, over and over.
  if (next_ < order_.size() && nextStart_ < wake) wake = nextStart_;
  return wake;
}

ConnectOutcome connectFirst(const std::vector<Address>& addresses, const Deadline& deadline,
                            bool fastOpen) {
  Connector connector(addresses, fastOpen);
  std::vector<pollfd> fds;
  // advance comes before the first poll because it is what opens the first socket.
  while (!connector.advance(deadline)) {
    fds.clear();
    connector.interest(&fds);
    int ready;
    {
      CancelPoint cancelPoint;
      ready = poll(fds.data(), fds.size(), msUntil(connector.wakeAt(deadline)));
    }
    if (ready < 0 && errno != EINTR) {
      return std::move(connector.outcome());
    }
    connector.ready(fds.data(), fds.size());
  }
  return std::move(connector.outcome());
}

}  // namespace cvssl_internal
