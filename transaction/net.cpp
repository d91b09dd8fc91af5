#include "net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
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

namespace {

// The cancellation state the caller had when the current call began.
thread_local int callerCancelState = PTHREAD_CANCEL_ENABLE;

}  // namespace

void CancelPoint::disableForThisCall() {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callerCancelState);
}

void CancelPoint::restoreAfterCall() {
  pthread_setcancelstate(callerCancelState, nullptr);
}

CancelPoint::CancelPoint() : enabled_(callerCancelState == PTHREAD_CANCEL_ENABLE) {
  if (enabled_) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
}

CancelPoint::~CancelPoint() {
  if (enabled_) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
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
// Name lookups bounded by the deadline

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

std::vector<Address> toAddresses(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.addrlen = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

// One asynchronous lookup: the request block and the texts it points at,
// which the resolver's thread reads until the lookup is over.
struct Lookup {
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb request{};

  ~Lookup() {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
};

// Lookups that were still running when their call gave up. Their resolver
// threads may still write into them, so they are freed only once the
// resolver is done with them, by a later call. The lock is taken around
// fork (see lockAroundFork), so that a child never inherits it held.
std::mutex abandonedMutex;
std::vector<std::unique_ptr<Lookup>>* abandonedLookups = nullptr;

void lockAbandoned() { abandonedMutex.lock(); }
void unlockAbandoned() { abandonedMutex.unlock(); }

void lockAroundFork() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(lockAbandoned, unlockAbandoned, unlockAbandoned);
  });
}

void abandon(std::unique_ptr<Lookup> lookup) {
  std::lock_guard<std::mutex> lock(abandonedMutex);
  if (abandonedLookups == nullptr) abandonedLookups = new std::vector<std::unique_ptr<Lookup>>;
  abandonedLookups->push_back(std::move(lookup));
}

void reapAbandoned() {
  std::lock_guard<std::mutex> lock(abandonedMutex);
  if (abandonedLookups == nullptr) return;
  auto& list = *abandonedLookups;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const std::unique_ptr<Lookup>& l) {
                              return gai_error(&l->request) != EAI_INPROGRESS;
                            }),
             list.end());
}

// Owns a running lookup: a lookup that is not finished when its owner goes
// (the deadline passed, or the thread is being cancelled) is cancelled, or
// handed to the abandoned list when the resolver is already working on it.
class PendingLookup {
 public:
  explicit PendingLookup(std::unique_ptr<Lookup> lookup) : lookup_(std::move(lookup)) {}
  ~PendingLookup() {
    if (!lookup_) return;
    if (gai_error(&lookup_->request) == EAI_INPROGRESS &&
        gai_cancel(&lookup_->request) == EAI_NOTCANCELED) {
      abandon(std::move(lookup_));
    }
  }
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;

  gaicb* request() { return &lookup_->request; }

 private:
  std::unique_ptr<Lookup> lookup_;
};

}  // namespace

std::vector<Address> resolveHost(const std::string& host, int port,
                                 const Deadline& deadline) {
  char service[8];
  std::snprintf(service, sizeof service, "%d", port);

  // Numeric addresses need no resolver and no wait.
  addrinfo numericHints = streamHints(AI_NUMERICHOST);
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service, &numericHints, &found) == 0) {
    AddrInfoPtr list(found);
    return toAddresses(list.get());
  }

  lockAroundFork();
  reapAbandoned();
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->service = service;
  lookup->hints = streamHints(0);
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return {};
  PendingLookup pending(std::move(lookup));

  for (;;) {
    int state = gai_error(pending.request());
    if (state != EAI_INPROGRESS) {
      if (state != 0) return {};
      return toAddresses(pending.request()->ar_result);
    }
    const gaicb* waitList[1] = {pending.request()};
    timespec left{};
    timespec* timeout = nullptr;
    if (!deadline.unlimited()) {
      int ms = deadline.remainingMs();
      if (ms == 0) return {};
      left.tv_sec = ms / 1000;
      left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
      timeout = &left;
    }
    CancelPoint cancelPoint;
    gai_suspend(waitList, 1, timeout);
  }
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
