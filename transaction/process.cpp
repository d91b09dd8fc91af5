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

// Writers first: a fork waiting for the guard is not starved by calls that
// keep taking it. No thread takes it twice, so that is safe.
pthread_rwlock_t* newForkLock() {
  auto* lock = new pthread_rwlock_t;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  return lock;
}

std::atomic<pthread_rwlock_t*> currentForkLock{nullptr};

pthread_rwlock_t* forkLock() {
  static std::once_flag once;
  std::call_once(once, [] {
    currentForkLock.store(newForkLock());
    pthread_atfork([] { pthread_rwlock_wrlock(currentForkLock.load()); },
                   [] { pthread_rwlock_unlock(currentForkLock.load()); },
                   // The child gets a lock of its own: the inherited one
                   // still counts the parent's threads that were waiting
                   // for it. The old one is left as it is.
                   [] { currentForkLock.store(newForkLock()); });
  });
  return currentForkLock.load();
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
