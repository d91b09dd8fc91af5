// The account of a failed exchange: kind, phase, a sentence, which step
// ended it, how much of the request went out, what OpenSSL and the system
// said. Both interfaces report from this one record: cvssl_send copies it
// out, the legacy calls turn it into their "<r_error>" text. Internal.
#ifndef CVSSL_FAILURE_H
#define CVSSL_FAILURE_H

#include <string>
#include <vector>

#include "cvssl/cvssl.h"

namespace cvssl_internal {

// The step of an exchange that ended it. With Failure::stepStatus it is all
// that the legacy text of a failure is made of (see legacy_text.h).
enum class Step {
  kNone,
  kLibrary,           // setting up the TLS library
  kContext,           // making a client context
  kCredentials,       // options, credentials or trust that cannot be used
  kConnectionObject,  // making the connection object
  kSeed,              // the seed bytes
  kResolve,           // the host: empty, unnamed, not resolving
  kSocket,            // no socket could be made
  kConnect,           // no address accepted the connection
  kHandshake,         // the handshake and the pins
  kRead,              // writing and reading
  kReply,             // a reply that is a rejection
  kOutOfMemory,
  kInternal,
};

// How long each phase took, in seconds; -1 for a phase never reached.
struct Timings {
  double resolve = -1;
  double connect = -1;
  double handshake = -1;
  double write = -1;
  double firstByte = -1;
  double total = -1;

  void copyTo(cvssl_timings* out, size_t room) const;
};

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
  Step step = Step::kNone;
  int stepStatus = 0;  // the number the legacy text carries, where it has one
  int requestSent = CVSSL_REQUEST_NONE;
  bool mayHaveArrived = false;
  std::vector<unsigned char> partialReply;
  Timings timings;

  bool failed() const { return code != CVSSL_OK; }

  // Says what failed where, with the system's error, and takes OpenSSL's
  // reasons from the thread's queue. Returns false, so that a loader can
  // end with `return failure->set(...)`.
  bool set(int failureCode, int failurePhase, Step failureStep, std::string text,
           int systemErrno = 0);

  // Copies into a caller's record, as far as its `size` reaches. Its
  // partial_reply points into this record.
  void copyTo(cvssl_failure* out) const;
};

// Takes OpenSSL's error queue of this thread into a text ("; " between the
// reasons) and leaves the queue empty.
std::string drainOpenSslErrors();

// Makes failure the thread's last failure (cv_last_failure) and returns the
// thread's copy, which lives until the thread's next call: the record to
// copy into a caller's cvssl_failure, so that its partial_reply stays valid
// as long.
const Failure& publishFailure(Failure failure);

// After a success: the thread has no last failure.
void clearLastFailure();

// Trouble of the library's own (out of memory, an internal error), where
// nothing more may be allocated: makes a record of code, message and the
// legacy text the thread's last failure and copies it into out (as far as
// its size reaches, whatever it held before). Allocates nothing.
void publishTrouble(int code, const char* message, const char* legacyText,
                    cvssl_failure* out);

}  // namespace cvssl_internal

#endif
