#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace cvssl_internal {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int Deadline::remainingMs() const {
  if (unlimited_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      end_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

short waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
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
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

int msUntil(std::chrono::steady_clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Why a connection attempt failed, or 0 when it is connected.
int connectError(int fd) {
  int soError = 0;
  socklen_t len = sizeof soError;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
  return soError;
}

}  // namespace

ConnectOutcome connectFirst(const std::vector<Address>& addresses,
                            const Deadline& deadline) {
  ConnectOutcome outcome;
  if (addresses.empty()) return outcome;
  const std::vector<const Address*> order = attemptOrder(addresses);
  std::vector<UniqueFd> attempts;  // connecting, in the order started
  std::vector<const Address*> tried;  // the address of each attempt
  size_t next = 0;
  auto nextStart = std::chrono::steady_clock::now();

  for (;;) {
    // Start the next attempt when it is due, or at once when none runs.
    while (next < order.size() &&
           (attempts.empty() || std::chrono::steady_clock::now() >= nextStart)) {
      const Address& a = *order[next++];
      UniqueFd fd(socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol));
      if (!fd.valid()) {
        outcome.socketResult = fd.get();
        outcome.lastErrno = errno;
        continue;
      }
      outcome.triedConnect = true;
      outcome.lastTried = &a;
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.addrlen) == 0) {
        outcome.socket = std::move(fd);
        return outcome;
      }
      if (errno != EINPROGRESS) {  // failed at once: try the next now
        outcome.lastErrno = errno;
        continue;
      }
      attempts.push_back(std::move(fd));
      tried.push_back(&a);
      nextStart = std::chrono::steady_clock::now() + kAttemptDelay;
    }
    if (attempts.empty()) return outcome;  // every address failed
    if (deadline.expired()) {
      outcome.lastErrno = ETIMEDOUT;
      return outcome;
    }

    int timeout = deadline.remainingMs();
    if (next < order.size()) {
      int untilNext = msUntil(nextStart);
      if (timeout < 0 || untilNext < timeout) timeout = untilNext;
    }
    std::vector<pollfd> fds;
    for (const UniqueFd& fd : attempts) fds.push_back(pollfd{fd.get(), POLLOUT, 0});
    int ready;
    {
      CancelPoint cancelPoint;
      ready = poll(fds.data(), fds.size(), timeout);
    }
    if (ready < 0 && errno != EINTR) return outcome;
    if (ready <= 0) continue;

    bool someFailed = false;
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      int error = connectError(fds[i].fd);
      outcome.lastTried = tried[i];
      if (error == 0) {
        outcome.socket = std::move(attempts[i]);
        return outcome;  // the other attempts close with `attempts`
      }
      outcome.lastErrno = error;
      attempts.erase(attempts.begin() + static_cast<long>(i));
      tried.erase(tried.begin() + static_cast<long>(i));
      someFailed = true;
    }
    if (someFailed) nextStart = std::chrono::steady_clock::now();
  }
}

}  // namespace cvssl_internal
