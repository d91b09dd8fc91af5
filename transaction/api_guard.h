// What every exported C function of the library does around its work:
// thread cancellation off (it acts only where a call waits for the
// network), the fork guard held, no C++ exception across the C boundary,
// and trouble of our own (out of memory, an internal error) reported as a
// code. Internal.
#ifndef CVSSL_API_GUARD_H
#define CVSSL_API_GUARD_H

#include <cxxabi.h>

#include <new>

#include "net.h"

namespace cvssl_internal {

enum class Trouble { kNone, kOutOfMemory, kInternal };

// Inside a catch-all: lets the unwinding of a cancelled thread go on
// through the caller's frames, or the process aborts. glibc's forced unwind
// is no C++ exception: it has no type.
inline void rethrowThreadCancellation() {
  if (abi::__cxa_current_exception_type() == nullptr) throw;
}

// Runs work() under the guard. The caller's cancellation state is restored
// on return; a cancelled call does not return.
template <typename Work>
Trouble guarded(Work&& work) {
  CancelPoint::disableForThisCall();
  Trouble trouble = Trouble::kNone;
  try {
    ForkGuard forkGuard;
    work();
  } catch (const std::bad_alloc&) {
    trouble = Trouble::kOutOfMemory;
  } catch (...) {
    rethrowThreadCancellation();
    trouble = Trouble::kInternal;
  }
  CancelPoint::restoreAfterCall();
  return trouble;
}

}  // namespace cvssl_internal

#endif
