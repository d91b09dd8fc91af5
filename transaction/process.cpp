#include "process.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace cvssl_internal {

namespace {

// The cancellation state the caller had when the current call began.
thread_local int callerCancelState = PTHREAD_CANCEL_ENABLE;

// Whether this thread holds the fork guard now.
thread_local bool holdsForkGuard = false;

// The fork guard's lock. A child made by fork gets a lock of its own: the
// inherited one still counts the parent's threads that were waiting for it.
// The old one is left as it is, and kept reachable from the new one.
struct ForkLock {
  pthread_rwlock_t lock;
  ForkLock* inherited;
};

// Writers first: a fork waiting for the guard is not starved by calls that
// keep taking it. No thread takes it twice, so that is safe.
ForkLock* newForkLock(ForkLock* inherited) {
  auto* made = new ForkLock;
  made->inherited = inherited;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&made->lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  return made;
}

std::atomic<ForkLock*> currentForkLock{nullptr};

pthread_rwlock_t* forkLock() {
  static std::once_flag once;
  std::call_once(once, [] {
    currentForkLock.store(newForkLock(nullptr));
    pthread_atfork([] { pthread_rwlock_wrlock(&currentForkLock.load()->lock); },
                   [] { pthread_rwlock_unlock(&currentForkLock.load()->lock); },
                   [] { currentForkLock.store(newForkLock(currentForkLock.load())); });
  });
  return &currentForkLock.load()->lock;
}

}  // namespace

ForkGuard::ForkGuard() { resume(); }

ForkGuard::~ForkGuard() { pause(); }

void ForkGuard::pause() {
  if (!holdsForkGuard) return;
  pthread_rwlock_unlock(forkLock());
  holdsForkGuard = false;
}

void ForkGuard::resume() {
  if (holdsForkGuard) return;
  pthread_rwlock_rdlock(forkLock());
  holdsForkGuard = true;
}

void CancelPoint::disableForThisCall() {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callerCancelState);
}

void CancelPoint::restoreAfterCall() {
  pthread_setcancelstate(callerCancelState, nullptr);
}

CancelPoint::CancelPoint() : enabled_(callerCancelState == PTHREAD_CANCEL_ENABLE) {
  ForkGuard::pause();
  if (enabled_) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
}

CancelPoint::~CancelPoint() {
  if (enabled_) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  ForkGuard::resume();
}

}  // namespace cvssl_internal
