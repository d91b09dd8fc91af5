// The legacy calls cv_send and cv_send_timeout: a thin adapter over the one
// exchange. They fill the same call settings as cvssl_send (credentials: one
// PEM file; the default trust; first-read framing into the caller's buffer)
// and turn the one failure record into the "<r_error>" texts that their
// callers know. This file alone knows those texts and the rules of the
// legacy reply: the reply is text, cut at its first zero byte; a text of
// fewer than two characters is no reply; a text without '<' is a
// rejection.

#include "cvssl/ssl_send.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "api_guard.h"
#include "call_settings.h"
#include "cvssl/cvssl.h"
#include "exchange.h"
#include "failure.h"
#include "legacy_text.h"
#include "tls_library.h"

namespace cvssl_internal {
namespace {

constexpr int kDefaultTimeoutMs = 60 * 1000;

constexpr char kMsgContext[] = "Unable to create SSL context. SSL_Error=";
constexpr char kMsgCertKey[] = "Cannot find/load cert/key file.";
constexpr char kMsgConnObject[] = "Unable to create SSL connection object. SSL_Error=";
constexpr char kMsgRandom[] = "Failed to generate randomness. Error=";
constexpr char kMsgSocket[] = "Creating socket failed. SocketHandle=";
constexpr char kMsgResolve[] = "Failed to resolve host";
constexpr char kMsgConnect[] = "Unable to connect to server. connect() returned=";
constexpr char kMsgHandshake[] = "Unable to connect to SSL server. SSL_Error=";
constexpr char kMsgRead[] = "SSL read failed. Error=";
constexpr char kMsgRejected[] =
    "Request rejected by SSL server. Make sure you supplied valid certificate.";
constexpr char kMsgOutOfMemory[] = "Out of memory";
constexpr char kMsgInternal[] = "Internal error";

std::string withNumber(const char* msg, int number) {
  return "<r_error>" + std::string(msg) + std::to_string(number) + "</r_error>";
}

std::string plain(const char* msg) { return "<r_error>" + std::string(msg) + "</r_error>"; }

// Takes the request's bytes before the reply buffer is touched: a caller
// may pass one buffer for both.
const char* requestApartFromReply(const char* request, size_t requestLen, const char* reply,
                                  int replySize, std::string& copy) {
  if (replySize <= 0 || requestLen == 0) return request;
  const auto req = reinterpret_cast<std::uintptr_t>(request);
  const auto out = reinterpret_cast<std::uintptr_t>(reply);
  if (req < out + static_cast<size_t>(replySize) && out < req + requestLen) {
    copy.assign(request, requestLen);
    return copy.c_str();
  }
  return request;
}

// Writes text into the caller's buffer, cut to fit, always terminated.
char* writeText(const std::string& text, char* reply, int replySize) {
  std::snprintf(reply, static_cast<size_t>(replySize), "%s", text.c_str());
  return reply;
}

char* fails(Failure failure, char* reply, int replySize) {
  failure.legacyText = legacyText(failure);
  const Failure& kept = publishFailure(std::move(failure));
  return writeText(kept.legacyText, reply, replySize);
}

// The legacy rules for a reply that the exchange delivered: its text is
// copied into the caller's buffer; a text of 0 or 1 characters, or one
// without '<', is a failure.
char* deliver(Exchange& exchange, char* reply, int replySize) {
  Conversation& conversation = exchange.conversation();
  std::memcpy(reply, conversation.body().data(), conversation.length());
  reply[conversation.length()] = '\0';
  const size_t textLen = std::strlen(reply);
  if (textLen <= 1) {
    return fails(exchange.failureOfReply(
                     CVSSL_E_NO_REPLY, CVSSL_PHASE_READ, Step::kRead, SSL_ERROR_NONE,
                     "The server " + exchange.where() + " sent a reply of " +
                         std::to_string(textLen) + " character(s) before a zero byte or its end"),
                 reply, replySize);
  }
  if (std::strchr(reply, '<') == nullptr) {
    return fails(exchange.failureOfReply(
                     CVSSL_E_REPLY_REJECTED, CVSSL_PHASE_REPLY, Step::kReply, 0,
                     "The server " + exchange.where() +
                         " rejected the request: its reply holds no \"<\""),
                 reply, replySize);
  }
  clearLastFailure();
  return reply;
}

char* send(const char* request, const char* certKeyFile, const char* host, int port,
           char* reply, int replySize, int timeoutMs) {
  if (reply == nullptr) return nullptr;
  const size_t requestLen = request != nullptr ? std::strlen(request) : 0;
  std::string requestCopy;
  request = requestApartFromReply(request, requestLen, reply, replySize, requestCopy);
  if (replySize < 1) return reply;
  reply[0] = '\0';
  if (replySize < 2) return reply;

  ERR_clear_error();
  CallSettings settings;
  settings.credentials.kind = Credentials::Kind::kPemFile;
  settings.credentials.certFile = certKeyFile != nullptr ? certKeyFile : "";
  settings.timeoutMs = timeoutMs;
  settings.replyEnd = ReplyEnd::kFirstRead;
  settings.maxReplyBytes = static_cast<size_t>(replySize) - 1;
  settings.cutAtMax = true;
  settings.rejectWithoutLt = false;
  Exchange exchange(settings, host, port, request, requestLen);
  char* result = exchange.run() ? deliver(exchange, reply, replySize)
                                : fails(exchange.failure(), reply, replySize);
  ERR_clear_error();
  return result;
}

}  // namespace

std::string legacyText(const Failure& f) {
  switch (f.step) {
    case Step::kLibrary: return withNumber(tlsLibraryErrorMessage(), f.stepStatus);
    case Step::kContext: return withNumber(kMsgContext, f.stepStatus);
    case Step::kConnectionObject: return withNumber(kMsgConnObject, f.stepStatus);
    case Step::kSeed: return withNumber(kMsgRandom, f.stepStatus);
    case Step::kResolve: return plain(kMsgResolve);
    case Step::kSocket: return withNumber(kMsgSocket, f.stepStatus);
    case Step::kConnect: return withNumber(kMsgConnect, f.stepStatus);
    case Step::kHandshake: return withNumber(kMsgHandshake, f.stepStatus);
    case Step::kRead: return withNumber(kMsgRead, f.stepStatus);
    case Step::kReply: return plain(kMsgRejected);
    case Step::kOutOfMemory: return plain(kMsgOutOfMemory);
    case Step::kInternal: return plain(kMsgInternal);
    case Step::kNone:
    case Step::kCredentials:
      break;
  }
  return plain(kMsgCertKey);
}

const char* legacyTroubleText(bool outOfMemory) {
  return outOfMemory ? "<r_error>Out of memory</r_error>" : "<r_error>Internal error</r_error>";
}

}  // namespace cvssl_internal

void cleanup(SSL_CTX* ctx, SSL* ssl, int sock) {
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  if (sock > 0) close(sock);
}

char* formatErr(const char* msg, int code, char* out, int outSize) {
  if (out != nullptr && outSize > 0) {
    std::snprintf(out, static_cast<size_t>(outSize), "<r_error>%s%d</r_error>", msg, code);
  }
  return out;
}

char* formatErr(const char* msg, char* out, int outSize) {
  if (out != nullptr && outSize > 0) {
    std::snprintf(out, static_cast<size_t>(outSize), "<r_error>%s</r_error>", msg);
  }
  return out;
}

extern "C" char* cv_send_timeout(const char* request, const char* certKeyFile,
                                 const char* host, int port, char* reply, int replySize,
                                 int timeoutMs) {
  using namespace cvssl_internal;
  char* result = reply;
  const Trouble trouble = guarded([&] {
    result = send(request, certKeyFile, host, port, reply, replySize, timeoutMs);
  });
  if (trouble != Trouble::kNone) {
    const bool oom = trouble == Trouble::kOutOfMemory;
    publishTrouble(oom ? CVSSL_E_OUT_OF_MEMORY : CVSSL_E_INTERNAL,
                   oom ? kMsgOutOfMemory : kMsgInternal, legacyTroubleText(oom), nullptr);
    if (reply != nullptr && replySize > 0) {
      formatErr(oom ? kMsgOutOfMemory : kMsgInternal, reply, replySize);
    }
    result = reply;
  }
  return result;
}

extern "C" char* cv_send(const char* request, const char* certKeyFile, const char* host,
                         int port, char* reply, int replySize) {
  return cv_send_timeout(request, certKeyFile, host, port, reply, replySize,
                         cvssl_internal::kDefaultTimeoutMs);
}
