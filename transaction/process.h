// What a call owes the process around it: fork may happen while other
// threads are inside calls, and a thread may be cancelled inside one.
// Internal.
#ifndef CVSSL_PROCESS_H
#define CVSSL_PROCESS_H

#include <unistd.h>

#include <atomic>

namespace cvssl_internal {

// One T per process, made at its first use. A child made by fork gets a T
// of its own at its first use: its parent's threads do not exist in it, and
// a mutex of the parent's T may have been held at fork time by one of them
// and so would never be unlocked. The inherited T is never touched again in
// the child: not locked, unlocked or freed, only kept reachable.
template <typename T>
class PerProcess {
 public:
  T& get() {
    const pid_t self = getpid();
    Instance* seen = current_.load(std::memory_order_acquire);
    while (seen == nullptr || seen->owner != self) {
      // Made by this process on purpose: it lives as long as the process.
      auto* fresh = new Instance(self, seen);
      if (current_.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        return fresh->value;
      }
      delete fresh;  // another thread of this process was first; seen is its T
    }
    return seen->value;
  }

 private:
  struct Instance {
    Instance(pid_t ownerPid, Instance* inherited) : owner(ownerPid), parent(inherited) {}
    const pid_t owner;
    Instance* const parent;
    T value;
  };
  std::atomic<Instance*> current_{nullptr};
};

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
