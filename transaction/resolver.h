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
