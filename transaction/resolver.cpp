#include "resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "hosts_file.h"
#include "process.h"

namespace cvssl_internal {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// The IPv4 and IPv6 addresses of a getaddrinfo answer, in its order.
std::vector<Address> toAddresses(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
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

void setPort(Address& address, int port) {
  const auto network = htons(static_cast<std::uint16_t>(port));
  if (address.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.addr)->sin_port = network;
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.addr)->sin6_port = network;
  }
}

// One name, looked up for any port (the callers put their ports in), and
// the callers waiting for it. Guarded by the pool's mutex.
struct Lookup {
  explicit Lookup(std::string lookedUp) : name(std::move(lookedUp)) {}

  const std::string name;
  bool started = false;   // a thread has taken it from the queue
  bool finished = false;  // and has its answer
  std::vector<Address> found;  // the answer, without ports; empty when none
  // The eventfd of each waiting caller. A caller takes its own out before
  // it closes it, so the thread that finishes the lookup only ever writes to
  // open descriptors. A write wakes the caller; an eventfd, unlike a pipe
  // whose closing is the signal, cannot be held back by a copy that a child
  // made by fork inherits.
  std::vector<int> waiters;
};

// The lookup threads of one process, the names waiting for them and the
// callers waiting for answers. It is never destroyed, and its threads never
// end: once made they wait for the next name, so they may always reach it
// (since the library is never unloaded, after a dlclose too).
class LookupPool {
 public:
  LookupCounts counts();

 private:
  friend class cvssl_internal::LookupWaiter;

  bool startThreadLocked();
  static void* threadMain(void* pool);
  [[noreturn]] void work();

  std::mutex mutex_;
  std::condition_variable queued_;
  // Every name looked up now or queued, by name: one lookup each.
  std::unordered_map<std::string, std::shared_ptr<Lookup>> lookups_;
  std::deque<std::shared_ptr<Lookup>> queue_;
  int threads_ = 0;
  int idle_ = 0;     // threads waiting for a name, not yet woken for one
  int running_ = 0;  // threads inside getaddrinfo
  std::size_t waiters_ = 0;
};

LookupPool& pool();

}  // namespace

// A caller's place among the waiters of a lookup, with its own eventfd.
// Leaving takes the eventfd out of the lookup before closing it, on every
// way out, including a thread cancellation that unwinds through the wait;
// a lookup that nobody waits for any more and that has not started leaves
// the queue.
class LookupWaiter {
 public:
  LookupWaiter() : pool_(pool()), event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LookupWaiter() {
    if (lookup_ == nullptr) return;
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    leaveLocked();
  }
  LookupWaiter(const LookupWaiter&) = delete;
  LookupWaiter& operator=(const LookupWaiter&) = delete;

  int fd() const { return event_.get(); }

  // Joins the lookup of name, queueing one when none is under way. False,
  // with why, when it cannot be started.
  bool start(const std::string& name, ResolveError* why) {
    if (!event_.valid()) {  // no descriptor to be woken through
      *why = ResolveError::kBusy;
      return false;
    }
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    std::shared_ptr<Lookup> lookup;
    auto known = pool_.lookups_.find(name);
    if (known != pool_.lookups_.end()) {
      lookup = known->second;  // under way or queued already: shared
    } else {
      auto& queue = pool_.queue_;
      if (queue.size() >= kPendingLookups) {
        *why = ResolveError::kBusy;
        return false;
      }
      lookup = std::make_shared<Lookup>(name);
      queue.push_back(lookup);
      try {
        pool_.lookups_.emplace(name, lookup);
      } catch (...) {
        queue.pop_back();  // no name in the queue that later callers cannot find
        throw;
      }
      // A new thread when every idle one has a name already; without any
      // thread at all, nobody would ever take the name.
      if (static_cast<std::size_t>(pool_.idle_) < queue.size() &&
          pool_.threads_ < kLookupThreads) {
        pool_.startThreadLocked();
      }
      if (pool_.threads_ == 0) {
        queue.pop_back();
        pool_.lookups_.erase(name);
        *why = ResolveError::kBusy;
        return false;
      }
      pool_.queued_.notify_one();
    }
    lookup->waiters.push_back(event_.get());
    lookup_ = std::move(lookup);
    ++pool_.waiters_;
    return true;
  }

  // Leaves the lookup and gives its answer with port, or nothing (why:
  // kTimedOut) when the answer is not in yet.
  std::vector<Address> finish(int port, ResolveError* why) {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    const std::shared_ptr<Lookup> lookup = lookup_;
    if (lookup != nullptr) leaveLocked();
    if (lookup == nullptr || !lookup->finished) {
      *why = ResolveError::kTimedOut;
      return {};
    }
    if (lookup->found.empty()) {
      *why = ResolveError::kNotFound;
      return {};
    }
    std::vector<Address> out = lookup->found;
    for (Address& a : out) setPort(a, port);
    *why = ResolveError::kNone;
    return out;
  }

 private:
  void leaveLocked() {
    auto& waiters = lookup_->waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), event_.get()));
    --pool_.waiters_;
    if (waiters.empty() && !lookup_->started) {
      auto& queue = pool_.queue_;
      queue.erase(std::find(queue.begin(), queue.end(), lookup_));
      pool_.lookups_.erase(lookup_->name);
    }
    lookup_.reset();
  }

  LookupPool& pool_;
  UniqueFd event_;  // closed after the destructor's body has left the lookup
  std::shared_ptr<Lookup> lookup_;
};

namespace {

LookupCounts LookupPool::counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  LookupCounts out;
  out.threads = threads_;
  out.running = running_;
  out.pending = queue_.size();
  out.waiters = waiters_;
  return out;
}

// The size glibc gives a thread's stack by default (from RLIMIT_STACK), at
// least 256 KiB. Pages never touched cost no memory.
std::size_t lookupStackSize() {
  std::size_t size = 0;
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &size);
    pthread_attr_destroy(&defaults);
  }
  return std::max<std::size_t>(size, 256 * 1024);
}

bool LookupPool::startThreadLocked() {
  // The thread runs on a stack of the pool's own, never on one from glibc's
  // cache of stacks. A child made by fork puts the stacks of its parent's
  // other threads in that cache and gives them to its new threads with their
  // thread-local data left as it was, the resolver's state included: a
  // lookup thread of the child on the stack of one of its parent's would
  // take over that thread's open socket to the name server, send its queries
  // through it and read the parent's answers. glibc never reuses a stack
  // that its caller provided.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = lookupStackSize();
  void* stack = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  mprotect(stack, page, PROT_NONE);  // a guard page below the stack

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(stack) + page, size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread takes no signals: the application handles them on threads
  // of its own. It inherits the mask of the thread that makes it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int made = pthread_create(&thread, &attr, &LookupPool::threadMain, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    // No thread to be had now: the names queued wait for the threads there
    // are, or the caller is told that none could start.
    munmap(stack, size + page);
    return false;
  }
  ++threads_;
  return true;
}

void* LookupPool::threadMain(void* pool) { static_cast<LookupPool*>(pool)->work(); }

void LookupPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    std::shared_ptr<Lookup> lookup = std::move(queue_.front());
    queue_.pop_front();
    lookup->started = true;
    ++running_;
    lock.unlock();

    // Without a port: the answer serves callers for any port.
    const addrinfo hints = streamHints(0);
    addrinfo* list = nullptr;
    std::vector<Address> found;
    if (getaddrinfo(lookup->name.c_str(), nullptr, &hints, &list) == 0) {
      AddrInfoPtr owned(list);
      try {
        found = toAddresses(owned.get());
      } catch (const std::bad_alloc&) {
        found.clear();  // told as "not found"; the thread must not end by an exception
      }
    }

    lock.lock();
    --running_;
    lookup->found = std::move(found);
    lookup->finished = true;
    lookups_.erase(lookup->name);  // later callers look the name up afresh
    const std::uint64_t one = 1;
    for (int fd : lookup->waiters) {
      const ssize_t written = write(fd, &one, sizeof one);
      (void)written;  // a counter already set wakes the caller just as well
    }
  }
}

// The pool of one process (see PerProcess): a child made by fork starts
// with a pool of its own, since its parent's threads do not exist in it.
PerProcess<LookupPool> processPool;

LookupPool& pool() { return processPool.get(); }

}  // namespace

LookupCounts lookupCounts() { return pool().counts(); }

NameLookup::NameLookup() = default;
NameLookup::~NameLookup() = default;

bool NameLookup::start(const std::string& name, ResolveError* why) {
  waiter_ = std::make_unique<LookupWaiter>();
  return waiter_->start(name, why);
}

int NameLookup::fd() const { return waiter_ ? waiter_->fd() : -1; }

std::vector<Address> NameLookup::finish(int port, ResolveError* why) {
  std::vector<Address> out;
  if (waiter_) out = waiter_->finish(port, why);
  waiter_.reset();
  return out;
}

std::vector<Address> lookUpName(const std::string& name, int port, const Deadline& deadline,
                                ResolveError* why) {
  ResolveError ignored;
  if (why == nullptr) why = &ignored;
  if (deadline.expired()) {
    *why = ResolveError::kTimedOut;
    return {};
  }
  NameLookup lookup;
  if (!lookup.start(name, why)) return {};
  waitFor(lookup.fd(), POLLIN, deadline);
  return lookup.finish(port, why);
}

}  // namespace cvssl_internal

namespace cvssl_internal {
namespace {

// The stream addresses getaddrinfo gives for host on the caller's thread
// (a numeric host, or a name the hosts file answers), with port; false when
// it gives none.
bool answerAtOnce(const std::string& host, int port, int flags, std::vector<Address>* out) {
  const addrinfo hints = streamHints(flags);
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  AddrInfoPtr list(found);
  *out = toAddresses(list.get());
  for (Address& a : *out) setPort(a, port);
  return true;
}

}  // namespace

bool Resolution::start(const std::string& host, int port, const Deadline& deadline) {
  port_ = port;
  addresses_.clear();
  // Numeric addresses, and names of the hosts file, need no lookup thread
  // and no wait, even with no time left.
  if (answerAtOnce(host, port, AI_NUMERICHOST, &addresses_) ||
      (hostsFileAnswers(host) && answerAtOnce(host, port, 0, &addresses_))) {
    why_ = addresses_.empty() ? ResolveError::kNotFound : ResolveError::kNone;
    return true;
  }
  if (deadline.expired()) {
    why_ = ResolveError::kTimedOut;
    return true;
  }
  return !lookup_.start(host, &why_);
}

std::vector<Address> resolveHost(const std::string& host, int port, const Deadline& deadline,
                                 ResolveError* why) {
  Resolution resolution;
  if (!resolution.start(host, port, deadline)) {
    waitFor(resolution.fd(), POLLIN, deadline);
    resolution.finish();
  }
  if (why != nullptr) *why = resolution.why();
  return std::move(resolution.addresses());
}

}  // namespace cvssl_internal
