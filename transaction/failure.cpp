/*
 * Carries the account of a failure from the C++ Failure into the C record that callers read, and
 * keeps the latest one for each thread. publishFailure and publishTrouble fill the thread's own
 * record, which cv_last_failure hands out until clearLastFailure or the next publication.
 * Failure::set moves OpenSSL's queued errors into the account, so it has to run before other
 * OpenSSL calls disturb that queue.
 */
#include "failure.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include <openssl/err.h>

#include "text_field.h"

namespace cvssl_internal {
namespace {

// True when the caller's record reaches past `member`.
#define CV_FAILURE_HAS(out, member) \
  ((out)->size >= offsetof(cvssl_failure, member) + sizeof((out)->member))

// The record's partial_reply can point into lastFailure's bytes, so the record may be shown only
// while haveLastFailure is true.
thread_local Failure lastFailure;
thread_local cvssl_failure lastFailureRecord;
thread_local bool haveLastFailure = false;

}  // namespace

// The caller sets size beforehand. A field that size covers only in part is left untouched, and a
// record too small to hold size itself gets nothing.
void Failure::copyTo(cvssl_failure* out) const {
  if (out == nullptr || out->size < sizeof(size_t)) return;
  if (CV_FAILURE_HAS(out, code)) out->code = code;
  if (CV_FAILURE_HAS(out, phase)) out->phase = phase;
  if (CV_FAILURE_HAS(out, message)) copyText(out->message, message);
  if (CV_FAILURE_HAS(out, legacy_text)) copyText(out->legacy_text, legacyText);
  if (CV_FAILURE_HAS(out, openssl_errors)) copyText(out->openssl_errors, opensslErrors);
  if (CV_FAILURE_HAS(out, verify_result)) out->verify_result = verifyResult;
  if (CV_FAILURE_HAS(out, verify_reason)) copyText(out->verify_reason, verifyReason);
  if (CV_FAILURE_HAS(out, tls_alert)) out->tls_alert = tlsAlert;
  if (CV_FAILURE_HAS(out, tls_alert_text)) copyText(out->tls_alert_text, tlsAlertText);
  if (CV_FAILURE_HAS(out, sys_errno)) out->sys_errno = sysErrno;
  if (CV_FAILURE_HAS(out, sys_error)) {
    copyText(out->sys_error, sysErrno != 0 ? std::strerror(sysErrno) : "");
  }
  if (CV_FAILURE_HAS(out, address)) copyText(out->address, address);
  if (CV_FAILURE_HAS(out, request_sent)) out->request_sent = requestSent;
  if (CV_FAILURE_HAS(out, may_have_arrived)) out->may_have_arrived = mayHaveArrived ? 1 : 0;
  if (CV_FAILURE_HAS(out, partial_reply)) {
    // Lent, not copied: valid while this Failure lives and its partialReply is unchanged.
    out->partial_reply = partialReply.empty() ? nullptr : partialReply.data();
  }
  if (CV_FAILURE_HAS(out, partial_reply_len)) out->partial_reply_len = partialReply.size();
  if (CV_FAILURE_HAS(out, timings)) {
    timings.copyTo(&out->timings, out->size - offsetof(cvssl_failure, timings));
  }
}

// Fills out as far as room reaches (room: the bytes the caller's record
// has for it).
void Timings::copyTo(cvssl_timings* out, size_t room) const {
  if (out == nullptr || room < sizeof(size_t)) return;
  const size_t size = room < sizeof(cvssl_timings) ? room : sizeof(cvssl_timings);
  // Built aside and then copied by size, so no byte past room is written.
  cvssl_timings all{};
  all.size = size;
  all.resolve = resolve;
  all.connect = connect;
  all.handshake = handshake;
  all.write = write;
  all.first_byte = firstByte;
  all.total = total;
  std::memcpy(out, &all, size);
}

#undef CV_FAILURE_HAS

// Returns false in every case, so a caller can record a failure and return in one statement.
// Fields not set here, such as the alert or the address, keep their values.
bool Failure::set(int failureCode, int failurePhase, Step failureStep, std::string text,
                  int systemErrno) {
  code = failureCode;
  phase = failurePhase;
  step = failureStep;
  message = std::move(text);
  sysErrno = systemErrno;
  opensslErrors = drainOpenSslErrors();
  return false;
}

std::string drainOpenSslErrors() {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    char buf[256];
    if (reason == nullptr) {
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
    // A substring test: a repeated reason appears once, and one contained in a longer earlier
    // reason is dropped too.
    if (text.find(reason) != std::string::npos) continue;  // said already
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

const Failure& publishFailure(Failure failure) {
  // The move comes first so that copyTo takes partial_reply from the thread's copy, not from the
  // parameter, which dies on return.
  lastFailure = std::move(failure);
  lastFailureRecord = cvssl_failure{};
  lastFailureRecord.size = sizeof lastFailureRecord;
  lastFailure.copyTo(&lastFailureRecord);
  haveLastFailure = lastFailure.failed();
  return lastFailure;
}

void clearLastFailure() {
  haveLastFailure = false;
  lastFailure = Failure();
}

void publishTrouble(int code, const char* message, const char* legacyText,
                    cvssl_failure* out) {
  lastFailure = Failure();
  lastFailure.code = code;
  lastFailureRecord = cvssl_failure{};
  lastFailureRecord.size = sizeof lastFailureRecord;
  lastFailureRecord.code = code;
  // Zero is a real alert number (close_notify), so having no alert needs -1.
  lastFailureRecord.tls_alert = -1;
  copyText(lastFailureRecord.message, message);
  copyText(lastFailureRecord.legacy_text, legacyText);
  haveLastFailure = true;
  if (out == nullptr || out->size < sizeof(size_t)) return;
  const size_t size = out->size < sizeof lastFailureRecord ? out->size : sizeof lastFailureRecord;
  // Starts after the leading size so that the caller's own value stays; with an 8-byte size_t, a
  // size of 8 copies nothing.
  std::memcpy(reinterpret_cast<char*>(out) + sizeof out->size,
              reinterpret_cast<const char*>(&lastFailureRecord) + sizeof out->size,
              size - sizeof out->size);
}

}  // namespace cvssl_internal

extern "C" const cvssl_failure* cv_last_failure(void) {
  // The record stays the thread's own: the caller does not free it, and the thread's next
  // publication overwrites it.
  return cvssl_internal::haveLastFailure ? &cvssl_internal::lastFailureRecord : nullptr;
}
