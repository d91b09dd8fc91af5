// Writing the request and reading the reply on an established connection.
// A reply is whole only where its framing says it ended: the first read
// that delivers data (first-read framing), or the server's close_notify
// (close framing; with the opt-in also a TCP end after whole records).
// Anything else that ends the connection inside a reply is a failure that
// keeps the bytes that came.

#include <poll.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "exchange.h"

namespace cvssl_internal {
namespace {

// A read that fails for a system reason is retried this many times at most.
constexpr int kMaxReadAttempts = 30000;

bool isRetryStatus(int status) {
  return status == SSL_ERROR_WANT_READ || status == SSL_ERROR_WANT_WRITE;
}

// Alerts that say the server refused our certificate.
bool isCertificateAlert(int description) {
  switch (description) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// The peer ended the TCP connection in order (a FIN), without close_notify.
bool tcpEnded(const Connection& conn, int status) {
  return status == SSL_ERROR_SYSCALL && conn.transport.ended && conn.transport.lastErrno == 0;
}

}  // namespace

bool refusedOurCertificate(const Connection& conn) {
  return conn.alert >= 0 && isCertificateAlert(conn.alert);
}

// Records go out one at a time (partial writes), so that the bytes counted
// as taken are exactly those of whole records handed to the socket: a
// record cut by a failure cannot be read by the server. A server may reply
// to the start of a large request and stop reading, so while the socket
// cannot take more, readable data ends the writing and the reading takes
// over. A failed write shows up when reading.
short Conversation::write(Connection& conn, short revents) {
  if (!writeStarted_) {
    writeStarted_ = true;
    SSL_set_mode(conn.ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
  // Back from a wait.
  const bool late = conn.transport.deadline->expired();
  if (writeWait_ == SSL_ERROR_WANT_WRITE) {
    if (late) return 0;  // the reading finds the limit passed
    // Something to read while the socket takes nothing: a reply, or records
    // that carry none (session tickets). One read tells which; only a reply
    // or the end of the connection stops the writing.
    if ((revents & POLLOUT) == 0 && (revents & POLLIN) != 0 && readOnce(conn)) return 0;
  } else if (writeWait_ == SSL_ERROR_WANT_READ && late) {
    writeFailed_ = true;
    return 0;
  }
  writeWait_ = SSL_ERROR_NONE;
  while (taken_ < requestLen_) {
    size_t chunk = requestLen_ - taken_;
    if (chunk > INT_MAX) chunk = INT_MAX;
    ERR_clear_error();
    int n = SSL_write(conn.ssl.get(), request_ + taken_, static_cast<int>(chunk));
    if (n > 0) {
      taken_ += static_cast<size_t>(n);
      continue;
    }
    const int status = SSL_get_error(conn.ssl.get(), n);
    if (status == SSL_ERROR_WANT_WRITE) {
      writeWait_ = status;
      return POLLOUT | POLLIN;
    }
    if (status == SSL_ERROR_WANT_READ && !conn.transport.deadline->expired()) {
      writeWait_ = status;
      return POLLIN;
    }
    writeFailed_ = true;
    break;
  }
  return 0;
}

int Conversation::requestSent() const {
  if (!writeStarted_) return CVSSL_REQUEST_NONE;
  if (taken_ == requestLen_) return CVSSL_REQUEST_ALL;
  return taken_ == 0 ? CVSSL_REQUEST_NONE : CVSSL_REQUEST_PARTIAL;
}

// Where the next read goes, and how much it may take. The body keeps one
// byte of room beyond the maximum, so that a reply too large shows (unless
// it is to be cut at the maximum).
char* Conversation::readRoom(int* room) {
  const size_t limit = settings_.maxReplyBytes + (settings_.cutAtMax ? 0 : 1);
  size_t want = limit - length_;
  if (want > kReadChunk && !settings_.cutAtMax) want = kReadChunk;
  if (want > INT_MAX) want = INT_MAX;
  if (body_.size() < length_ + want + 1) body_.resize(length_ + want + 1);
  *room = static_cast<int>(want);
  return reinterpret_cast<char*>(body_.data() + length_);
}

// Takes n bytes just read. True when the reading is complete.
bool Conversation::took(int n) {
  if (length_ == 0) firstByteAt_ = std::chrono::steady_clock::now();
  length_ += static_cast<size_t>(n);
  body_[length_] = 0;
  return settings_.replyEnd == ReplyEnd::kFirstRead || length_ > settings_.maxReplyBytes ||
         (settings_.cutAtMax && length_ == settings_.maxReplyBytes);
}

// One read of the reply. True when it ended the reading: the reply is
// complete, or the connection cannot deliver any more.
bool Conversation::readOnce(Connection& conn) {
  int room = 0;
  char* at = readRoom(&room);
  ERR_clear_error();
  int n = SSL_read(conn.ssl.get(), at, room);
  readStatus_ = SSL_get_error(conn.ssl.get(), n);
  if (n > 0) {
    readDone_ = took(n);
    return readDone_;
  }
  if (isRetryStatus(readStatus_)) return false;
  readDone_ = true;
  return true;
}

short Conversation::read(Connection& conn) {
  while (!readDone_) {
    if (readOnce(conn)) {
      // A read that failed for a system reason is tried again (up to the
      // bound), unless the peer has closed or reset the connection.
      if (readStatus_ == SSL_ERROR_SYSCALL && ++readAttempts_ < kMaxReadAttempts &&
          !conn.transport.ended) {
        readDone_ = false;
        continue;
      }
      break;
    }
    if (!isRetryStatus(readStatus_)) continue;  // data taken, the reply goes on
    if (conn.transport.deadline->expired()) {
      timedOut_ = true;
      break;
    }
    return readStatus_ == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
  }
  return 0;
}

// Whether the close framing's reply ended where the server meant it to:
// close_notify, or (opted in) a TCP end that falls between records.
bool Conversation::endedCleanly(const Connection& conn) {
  if (readStatus_ == SSL_ERROR_ZERO_RETURN) {
    cleanClose_ = true;
    return true;
  }
  return settings_.uncleanCloseEndsReply && tcpEnded(conn, readStatus_) &&
         SSL_has_pending(conn.ssl.get()) == 0;
}

bool Conversation::judge(const Connection& conn, const std::string& where, Failure* failure) {
  if (!timedOut_ && length_ > settings_.maxReplyBytes) {
    failure->code = CVSSL_E_REPLY_TOO_LARGE;
    failure->phase = CVSSL_PHASE_REPLY;
    failure->step = Step::kRead;
    failure->stepStatus = readStatus_;
    failure->message = "The reply from " + where + " exceeds the maximum of " +
                       std::to_string(settings_.maxReplyBytes) + " bytes";
    failure->partialReply.assign(body_.begin(), body_.begin() + settings_.maxReplyBytes);
    return false;
  }
  if (!timedOut_ && length_ > 0 &&
      (settings_.replyEnd == ReplyEnd::kFirstRead || endedCleanly(conn))) {
    return true;
  }
  failed(conn, where, failure);
  return false;
}

// No whole reply: the limit, the server's alert, its close, or the
// connection's failure.
void Conversation::failed(const Connection& conn, const std::string& where,
                          Failure* failure) const {
  const int sysErrno = conn.transport.lastErrno;
  failure->step = Step::kRead;
  failure->stepStatus = readStatus_;
  failure->phase = CVSSL_PHASE_READ;
  failure->partialReply.assign(body_.begin(), body_.begin() + length_);
  const std::string got = std::to_string(length_) + " bytes";
  if (timedOut_) {
    failure->code = CVSSL_E_TIMEOUT;
    failure->message = length_ == 0 ? "The reply from " + where + " did not come within the time limit"
                                     : "The reply from " + where + " was not complete within the time limit (" +
                                           got + " came)";
  } else if (refusedOurCertificate(conn) && length_ == 0) {
    failure->code = CVSSL_E_CERTIFICATE_REJECTED;
    failure->message = "The server " + where + " refused our certificate: " + conn.alertText;
    if (SSL_version(conn.ssl.get()) == TLS1_3_VERSION) {
      failure->message += "; it never accepted the handshake, so the request was not processed";
    }
  } else if (length_ > 0) {
    failure->code = CVSSL_E_REPLY_TRUNCATED;
    std::string how = tcpEnded(conn, readStatus_) ? "the connection ended without the server's close_notify"
                      : conn.alert >= 0           ? "the server sent the alert " + conn.alertText
                      : sysErrno != 0             ? std::string("the connection failed: ") + std::strerror(sysErrno)
                                                  : "the connection failed";
    if (tcpEnded(conn, readStatus_) && SSL_has_pending(conn.ssl.get()) != 0) {
      how = "the connection ended inside a record";
    }
    failure->message = "The reply from " + where + " was cut after " + got + ": " + how;
  } else if (writeFailed_) {
    failure->code = CVSSL_E_WRITE;
    failure->phase = CVSSL_PHASE_WRITE;
    failure->message = "The request could not be written whole to " + where +
                       (sysErrno != 0 ? std::string(": ") + std::strerror(sysErrno) : "");
  } else if (readStatus_ == SSL_ERROR_ZERO_RETURN || tcpEnded(conn, readStatus_)) {
    failure->code = CVSSL_E_NO_REPLY;
    failure->message = "The server " + where + " closed the connection without a reply";
  } else {
    failure->code = CVSSL_E_READ;
    failure->message = "Reading the reply from " + where + " failed" +
                       (sysErrno != 0 ? std::string(": ") + std::strerror(sysErrno) : "");
  }
  failure->sysErrno = sysErrno;
}

// The reply without the read room beyond it: a batch keeps many replies,
// and 16 KiB of room each would outweigh most of them.
std::vector<unsigned char> Conversation::takeBody() {
  body_.resize(length_ + 1);
  body_[length_] = 0;
  body_.shrink_to_fit();
  return std::move(body_);
}

}  // namespace cvssl_internal
