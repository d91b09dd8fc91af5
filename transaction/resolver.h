// Name lookups bounded by the caller's deadline, for resolveHost (net.h).
// Internal to the library.
//
// getaddrinfo has no time limit of its own (glibc: 5 s a try, two tries, per
// name server), so names are looked up on a few threads of the library's
// own while the caller waits with its deadline. Those threads and the names
// waiting for them are bounded: a caller that cannot be served at once is
// told so (kBusy) instead of being given a thread, or a descriptor, that
// outlives it.
#ifndef CVSSL_RESOLVER_H
#define CVSSL_RESOLVER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net.h"

namespace cvssl_internal {

// At most this many getaddrinfo calls run at once, each on a lookup thread.
// The threads start when first needed and then stay, waiting for the next
// name.
constexpr int kLookupThreads = 4;

// At most this many names wait for a lookup thread. A name that is being
// looked up, or waits to be, is not counted again for a caller that wants
// the same name: it shares the lookup.
constexpr std::size_t kPendingLookups = 64;

// How busy the lookup threads of this process are, for tests and
// diagnostics.
struct LookupCounts {
  int threads = 0;          // lookup threads alive
  int running = 0;          // names being looked up now
  std::size_t pending = 0;  // names waiting for a thread
  std::size_t waiters = 0;  // callers waiting for a name
};
LookupCounts lookupCounts();

class LookupWaiter;

// A caller's wait for the lookup of one name, for a caller that waits with
// poll itself: start, wait until fd() is readable (or the caller's
// deadline), finish. The caller's place among the waiters is given up by
// finish or the destructor, whichever comes first.
class NameLookup {
 public:
  NameLookup();
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Joins the lookup of name under way, or queues one. False, with the
  // reason in *why (kBusy), when none can be started.
  bool start(const std::string& name, ResolveError* why);
  // Readable once the answer is in.
  int fd() const;
  // The answer's stream addresses with port; empty with *why kTimedOut
  // when the answer is not in yet, kNotFound when the name has none.
  std::vector<Address> finish(int port, ResolveError* why);

 private:
  std::unique_ptr<LookupWaiter> waiter_;
};

// Resolving one host: numeric addresses and names that the hosts file
// answers (before any name server, by nsswitch.conf) at once, on the
// caller's thread; other names through the lookup threads.
class Resolution {
 public:
  // True when the answer is in (addresses(), why()); false when the caller
  // is to wait until fd() is readable, or the deadline passes, and then
  // call finish().
  bool start(const std::string& host, int port, const Deadline& deadline);
  int fd() const { return lookup_.fd(); }
  void finish() { addresses_ = lookup_.finish(port_, &why_); }

  std::vector<Address>& addresses() { return addresses_; }
  ResolveError why() const { return why_; }

 private:
  int port_ = 0;
  NameLookup lookup_;
  std::vector<Address> addresses_;
  ResolveError why_ = ResolveError::kNone;
};

// Looks name up (not a numeric address: resolveHost converts those itself)
// and gives its stream addresses with port, in the resolver's order. Waits
// no longer than the deadline; an empty result otherwise, with the reason
// in *why when why is given. A caller that stops waiting leaves the lookup
// running for whoever else wants that name; its result is kept by nobody
// once no caller waits for it.
std::vector<Address> lookUpName(const std::string& name, int port, const Deadline& deadline,
                                ResolveError* why);

}  // namespace cvssl_internal

#endif
