// What a call owes the process around it: fork may happen while other
// threads are inside calls, and a thread may be cancelled inside one.
// Internal.
#ifndef CVSSL_PROCESS_H
#define CVSSL_PROCESS_H

namespace cvssl_internal {

// Keeps fork away from calls that are inside OpenSSL or hold a lock of
// ours. A call holds it (shared with other calls) while it runs, and lets go
// while it waits for the network (CancelPoint); fork waits, in a prepare
// handler, until no call holds it. So a child made by fork never inherits a
// lock that a thread of the parent held inside a call: that thread does not
// exist in the child, and the lock would stay held for ever.
class ForkGuard {
 public:
  ForkGuard();
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

  // For CancelPoint: lets go of the calling thread's hold, and takes it
  // again.
  static void pause();
  static void resume();
};

// Thread cancellation during a call: off, except while the call waits for
// the network. The state the caller had is restored when the call returns.
class CancelPoint {
 public:
  static void disableForThisCall();
  static void restoreAfterCall();

  // Lets a pending or arriving cancellation act for the life of the object,
  // if the caller had cancellation enabled.
  CancelPoint();
  ~CancelPoint();
  CancelPoint(const CancelPoint&) = delete;
  CancelPoint& operator=(const CancelPoint&) = delete;

 private:
  bool enabled_;
};

}  // namespace cvssl_internal

#endif
