#include "tls_library.h"

#include <atomic>
#include <mutex>

#include "sslglobal.h"

namespace cvssl_internal {
namespace {

// Set up when the library is loaded; see SSLGlobalInit.
SSLGlobalInit sslGlb;
std::mutex sslGlbMutex;
// True once sslGlb reports the TLS library set up, so that calls after the
// first do not take the lock.
std::atomic<bool> sslGlbReady{false};

}  // namespace

bool tlsLibraryReady() {
  if (sslGlbReady.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(sslGlbMutex);
  if (!sslGlb.isInited()) sslGlb = SSLGlobalInit();
  sslGlbReady.store(sslGlb.isInited(), std::memory_order_release);
  return sslGlb.isInited();
}

const char* tlsLibraryErrorMessage() {
  std::lock_guard<std::mutex> lock(sslGlbMutex);
  return sslGlb.getErrMsg();
}

int tlsLibraryError() {
  std::lock_guard<std::mutex> lock(sslGlbMutex);
  return sslGlb.getErr();
}

}  // namespace cvssl_internal
