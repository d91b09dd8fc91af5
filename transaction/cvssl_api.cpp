// The second interface: cvssl_send over the one exchange, its reply, the
// descriptions of certificates and credentials, and the library-wide
// functions. Every exported function runs under the one guard
// (api_guard.h); those that fill a failure record also leave it as the
// thread's last failure.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <openssl/err.h>

#include "api_guard.h"
#include "call_settings.h"
#include "context_cache.h"
#include "credentials.h"
#include "cvssl/cvssl.h"
#include "exchange.h"
#include "failure.h"
#include "legacy_text.h"
#include "options_internal.h"
#include "tls_library.h"

namespace cvssl_internal {
namespace {

// Leaves the thread's OpenSSL error queue empty on entry and on exit, so
// that no stale error is blamed on a later call (ours or the host's).
struct ErrorQueueScope {
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
};

// Makes failure the thread's last one and copies it to the caller's record.
int report(Failure failure, cvssl_failure* out) {
  // The text is built from the failure as it stands, so this must come before the move on the next
  // line; a text that an earlier step has set is kept.
  if (failure.legacyText.empty()) failure.legacyText = legacyText(failure);
  // From here on the parameter is moved from: the copy for the caller and the code returned are
  // both read from the published record, so the two agree with the thread's last failure.
  const Failure& kept = publishFailure(std::move(failure));
  kept.copyTo(out);
  return kept.code;
}

// Used when a call is refused before any work is done. The phase and the step status keep their
// defaults, and report adds the legacy text.
Failure badArguments(const char* message) {
  Failure f;
  f.code = CVSSL_E_BAD_OPTION;
  f.step = Step::kCredentials;
  f.message = message;
  return f;
}

// The settings of a call; false, with the failure filled, when the options
// name no usable credentials.
bool settingsOf(const cvssl_options& options, CallSettings* settings, Failure* failure) {
  // code starts as CVSSL_E_CREDENTIALS, so that is what the failure carries unless
  // settingsFromOptions sets a narrower one, together with the reason in problem.
  std::string problem;
  int code = CVSSL_E_CREDENTIALS;
  if (settingsFromOptions(options, settings, &problem, &code)) return true;
  failure->code = code;
  failure->phase = CVSSL_PHASE_CREDENTIALS;
  failure->step = Step::kCredentials;
  failure->message = "Unusable credentials: " + problem;
  return false;
}

// Checks the arguments, makes the settings, runs one Exchange and hands its reply over. Each
// failing path returns through report, so the code returned, the caller's record and the thread's
// last failure say the same, and *reply stays null on those paths.
int send(const cvssl_options* options, const char* host, int port, const void* request,
         size_t requestLen, cvssl_reply** reply, cvssl_failure* failureOut) {
  // Taken before the settings are made, so the start given to takeReply lies ahead of the work on
  // the credentials as well as of the exchange.
  const auto started = std::chrono::steady_clock::now();
  // Nulled before anything can fail: a caller that frees the reply whatever the result then passes
  // null, which cvssl_reply_free accepts.
  if (reply != nullptr) *reply = nullptr;
  ErrorQueueScope errorQueue;
  // A null request is accepted with length 0, as an empty request; null with a length above 0 is
  // refused. Host and port are not looked at here but go to Exchange as they are.
  if (options == nullptr || reply == nullptr || (request == nullptr && requestLen > 0)) {
    return report(badArguments("cvssl_send needs options, a request and a place for the reply"),
                  failureOut);
  }
  CallSettings settings;
  Failure failure;
  if (!settingsOf(*options, &settings, &failure)) return report(std::move(failure), failureOut);

  Exchange exchange(settings, host, port, request, requestLen);
  // The failure belongs to the exchange and has to be read while that object is alive; report gets
  // a copy of its own.
  if (!exchange.run()) return report(exchange.failure(), failureOut);
  *reply = exchange.takeReply(started).release();
  // Without this, the failure of an earlier call on the thread would still stand as the last one
  // after a call that succeeded.
  clearLastFailure();
  return CVSSL_OK;
}

// Goes the way of send without a network: the library, the settings, then the credentials they
// name are loaded and described into info. Failures leave through report here too.
int describeOwn(const cvssl_options* options, cvssl_certificate_info* info,
                cvssl_failure* failureOut) {
  ErrorQueueScope errorQueue;
  // The caller sets info->size before the call. A record that cannot hold even its size field is
  // refused, because nothing could be written to it.
  if (options == nullptr || info == nullptr || info->size < sizeof(size_t)) {
    return report(
        badArguments("cvssl_credentials_describe needs options and a certificate record"),
        failureOut);
  }
  Failure failure;
  CallSettings settings;
  // No Exchange runs on this path, so the library is asked for here, before any settings are made;
  // the failure keeps the library's own error number as its step status.
  if (!tlsLibraryReady()) {
    failure.code = CVSSL_E_LIBRARY;
    failure.phase = CVSSL_PHASE_LOAD;
    failure.step = Step::kLibrary;
    failure.stepStatus = tlsLibraryError();
    failure.message = std::string("The TLS library could not be set up: ") + tlsLibraryErrorMessage();
    return report(std::move(failure), failureOut);
  }
  // The order matters: describeCredentials needs the settings, and the short circuit keeps it from
  // running without them. Both fill the same failure, so one report serves either.
  if (!settingsOf(*options, &settings, &failure) ||
      !describeCredentials(settings.credentials, info, &failure)) {
    return report(std::move(failure), failureOut);
  }
  clearLastFailure();
  return CVSSL_OK;
}

// The code for trouble of our own, left as the thread's last failure and in
// the caller's record, without allocating anything more.
int troubleCode(Trouble trouble, cvssl_failure* out) {
  const bool oom = trouble == Trouble::kOutOfMemory;
  const int code = oom ? CVSSL_E_OUT_OF_MEMORY : CVSSL_E_INTERNAL;
  // Does not go through report, which may build a legacy text and could run out of memory a second
  // time. Any trouble other than lack of memory is given as CVSSL_E_INTERNAL.
  publishTrouble(code, oom ? "Out of memory" : "Internal error", legacyTroubleText(oom), out);
  return code;
}

}  // namespace
}  // namespace cvssl_internal

using cvssl_internal::guarded;
using cvssl_internal::Trouble;

extern "C" int cvssl_send(const cvssl_options* options, const char* host, int port,
                          const void* request, size_t request_len, cvssl_reply** reply,
                          cvssl_failure* failure) {
  int result = CVSSL_OK;
  const Trouble trouble = guarded([&] {
    result = cvssl_internal::send(options, host, port, request, request_len, reply, failure);
  });
  // On trouble the result is passed over, since the lambda may have stopped before it assigned
  // one; troubleCode then supplies both the code and the caller's record.
  return trouble == Trouble::kNone ? result : cvssl_internal::troubleCode(trouble, failure);
}

extern "C" int cvssl_credentials_describe(const cvssl_options* options,
                                          cvssl_certificate_info* info,
                                          cvssl_failure* failure) {
  int result = CVSSL_OK;
  const Trouble trouble =
      guarded([&] { result = cvssl_internal::describeOwn(options, info, failure); });
  return trouble == Trouble::kNone ? result : cvssl_internal::troubleCode(trouble, failure);
}

// Takes no failure record, so the code returned is what the caller has to go by. A reply without a
// peer certificate is answered with CVSSL_E_BAD_OPTION, the same as a null argument.
extern "C" int cvssl_reply_peer_certificate_info(const cvssl_reply* reply,
                                                 cvssl_certificate_info* info) {
  if (reply == nullptr || !reply->peer || info == nullptr || info->size < sizeof(size_t)) {
    return CVSSL_E_BAD_OPTION;
  }
  int result = CVSSL_E_INTERNAL;
  const Trouble trouble = guarded([&] {
    result = cvssl_internal::describeCertificate(reply->peer.get(), info) ? CVSSL_OK
                                                                          : CVSSL_E_INTERNAL;
  });
  return trouble == Trouble::kNone ? result : CVSSL_E_OUT_OF_MEMORY;
}

// The pointer belongs to the reply and ends with cvssl_reply_free. The length is bodyLen, not the
// size of the buffer, so a caller has to go by len and must not look for a terminator.
extern "C" const unsigned char* cvssl_reply_body(const cvssl_reply* reply, size_t* len) {
  if (len != nullptr) *len = reply != nullptr ? reply->bodyLen : 0;
  return reply != nullptr ? reply->body.data() : nullptr;
}

// The text is owned by the reply and goes with it. A null reply gives an empty string instead of
// null, so the result can be printed unchecked; the cipher, address and group functions keep the
// same rule.
extern "C" const char* cvssl_reply_protocol(const cvssl_reply* reply) {
  return reply != nullptr ? reply->protocol.c_str() : "";
}

extern "C" const char* cvssl_reply_cipher(const cvssl_reply* reply) {
  return reply != nullptr ? reply->cipher.c_str() : "";
}

extern "C" int cvssl_reply_resumed(const cvssl_reply* reply) {
  return reply != nullptr && reply->resumed ? 1 : 0;
}

// 0 stands both for a null reply and for a connection that did not close cleanly, so a caller who
// must tell them apart checks the reply first.
extern "C" int cvssl_reply_clean_close(const cvssl_reply* reply) {
  return reply != nullptr && reply->cleanClose ? 1 : 0;
}

extern "C" double cvssl_reply_seconds(const cvssl_reply* reply) {
  return reply != nullptr ? reply->seconds : 0.0;
}

extern "C" const unsigned char* cvssl_reply_peer_certificate(const cvssl_reply* reply,
                                                             size_t* len) {
  // Emptiness is tested as well as null, because data() of an empty container need not be null; an
  // absent certificate thus gives null and length 0 together.
  const bool has = reply != nullptr && !reply->peerCertificate.empty();
  if (len != nullptr) *len = has ? reply->peerCertificate.size() : 0;
  return has ? reply->peerCertificate.data() : nullptr;
}

extern "C" int cvssl_reply_timings(const cvssl_reply* reply, cvssl_timings* timings) {
  if (reply == nullptr || timings == nullptr || timings->size < sizeof(size_t)) {
    return CVSSL_E_BAD_OPTION;
  }
  // The size the caller set is passed along as the room in its record, which may be shorter than
  // the one known here.
  reply->timings.copyTo(timings, timings->size);
  return CVSSL_OK;
}

extern "C" const char* cvssl_reply_address(const cvssl_reply* reply) {
  return reply != nullptr ? reply->address.c_str() : "";
}

extern "C" const char* cvssl_reply_group(const cvssl_reply* reply) {
  return reply != nullptr ? reply->group.c_str() : "";
}

extern "C" int cvssl_reply_ocsp_status(const cvssl_reply* reply) {
  return reply != nullptr ? reply->ocspStatus : CVSSL_OCSP_STATUS_NONE;
}

// Valid indexes for cvssl_reply_peer_chain_certificate run from 0 to this count less one; a null
// reply counts 0, so a loop over it does not start.
extern "C" size_t cvssl_reply_peer_chain_count(const cvssl_reply* reply) {
  return reply != nullptr ? reply->peerChain.size() : 0;
}

extern "C" const unsigned char* cvssl_reply_peer_chain_certificate(const cvssl_reply* reply,
                                                                   size_t index, size_t* len) {
  // The null test must stand first, as the second reads the reply. With three certificates, index
  // 2 is the last one found, and index 3 gives null with length 0.
  const bool has = reply != nullptr && index < reply->peerChain.size();
  if (len != nullptr) *len = has ? reply->peerChain[index].size() : 0;
  return has ? reply->peerChain[index].data() : nullptr;
}

extern "C" size_t cvssl_reply_warning_count(const cvssl_reply* reply) {
  return reply != nullptr ? reply->warnings.size() : 0;
}

// Returns null past the end, unlike the other text functions with their empty string, so a loop
// may also stop at the first null.
extern "C" const char* cvssl_reply_warning(const cvssl_reply* reply, size_t index) {
  return reply != nullptr && index < reply->warnings.size() ? reply->warnings[index].c_str()
                                                            : nullptr;
}

// The reply is a C++ object released from its smart pointer, so it has to come back here and not
// go to free(). Pointers got from the reply's functions end with it; null does nothing.
extern "C" void cvssl_reply_free(cvssl_reply* reply) { delete reply; }

// Returns literals, so the caller frees nothing and the text stays valid. A code without a case
// reads "unknown error", so a new code needs a line here.
extern "C" const char* cvssl_strerror(int code) {
  switch (code) {
    case CVSSL_OK: return "no error";
    case CVSSL_E_BAD_OPTION: return "an option, argument or value is not valid";
    case CVSSL_E_LIBRARY: return "the TLS library could not be set up";
    case CVSSL_E_CREDENTIALS: return "the client key or certificate cannot be used";
    case CVSSL_E_PASSPHRASE: return "the pass-phrase is missing or wrong";
    case CVSSL_E_TRUST: return "the trusted CA file or directory cannot be used";
    case CVSSL_E_RESOLVE: return "the host name does not resolve";
    case CVSSL_E_CONNECT: return "no address of the server accepted the connection";
    case CVSSL_E_TIMEOUT: return "the time limit passed";
    case CVSSL_E_PEER_VERIFICATION: return "the server's certificate was refused";
    case CVSSL_E_CERTIFICATE_REJECTED: return "the server refused our certificate";
    case CVSSL_E_PIN_MISMATCH: return "the server's public key matches none of the pins";
    case CVSSL_E_PROTOCOL: return "the TLS handshake failed";
    case CVSSL_E_WRITE: return "the request could not be written whole";
    case CVSSL_E_READ: return "the connection failed while reading the reply";
    case CVSSL_E_NO_REPLY: return "the server closed the connection without a reply";
    case CVSSL_E_REPLY_TOO_LARGE: return "the reply exceeds the maximum size";
    case CVSSL_E_REPLY_REJECTED: return "the server rejected the request";
    case CVSSL_E_OUT_OF_MEMORY: return "out of memory";
    case CVSSL_E_INTERNAL: return "internal error";
    case CVSSL_E_REPLY_TRUNCATED: return "the reply was cut off before its end";
    default: return "unknown error";
  }
}

// The library's own version, from the build: a patch release runs under a
// header of the same minor version.
static_assert(CV_PROJECT_VERSION_NUM >= CVSSL_VERSION_NUM,
              "the library must not be older than its header");

// Gives the number built into the running library, while CVSSL_VERSION_NUM is the one the caller
// was compiled with; comparing the two shows a library newer than the header.
extern "C" unsigned long cvssl_version_num(void) { return CV_PROJECT_VERSION_NUM; }

extern "C" int cvssl_set_max_contexts(long count) {
  // Must precede the cast: -1 turned into size_t would be the largest limit there is. A limit of 0
  // is refused as well.
  if (count < 1) return CVSSL_E_BAD_OPTION;
  cvssl_internal::setMaxContexts(static_cast<size_t>(count));
  return CVSSL_OK;
}
