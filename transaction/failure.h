// The account of a failed exchange: kind, phase, a sentence, the legacy
// "<r_error>" text, and what OpenSSL and the system said. Internal.
#ifndef CVSSL_FAILURE_H
#define CVSSL_FAILURE_H

#include <string>

#include "cvssl/cvssl.h"

namespace cvssl_internal {

struct Failure {
  int code = CVSSL_OK;
  int phase = CVSSL_PHASE_NONE;
  std::string message;
  std::string legacyText;
  std::string opensslErrors;
  long verifyResult = 0;
  std::string verifyReason;
  int tlsAlert = -1;
  std::string tlsAlertText;
  int sysErrno = 0;
  std::string address;

  bool failed() const { return code != CVSSL_OK; }

  // Copies into a caller's record, as far as its `size` reaches.
  void copyTo(cvssl_failure* out) const;
};

// Takes OpenSSL's error queue of this thread into a text ("; " between the
// reasons) and leaves the queue empty.
std::string drainOpenSslErrors();

// The thread's last failure, as cv_last_failure reports it; a null or
// successful failure clears it.
void setLastFailure(const Failure* failure);

}  // namespace cvssl_internal

#endif
