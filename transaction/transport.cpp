// The socket BIO. It exists for two reasons: writes go out with
// MSG_NOSIGNAL, so a server that closes early costs the caller an error,
// never a SIGPIPE that kills the process; and reads stop at the deadline,
// so a peer that keeps sending records that carry no reply (session
// tickets, say) cannot hold the call past its limit.

#include "transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <openssl/ssl.h>

namespace cvssl_internal {
namespace {

bool isTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketBioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  ssize_t n = send(transport->socket.get(), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (isTransient(errno)) {
      BIO_set_retry_write(bio);
    } else {
      transport->ended = true;
      transport->lastErrno = errno;
    }
  }
  return static_cast<int>(n);
}

int socketBioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  // Past the deadline there is "nothing to read yet": the caller's wait for
  // more data then finds the deadline passed and ends the step.
  if (transport->deadline->expired()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  ssize_t n = recv(transport->socket.get(), out, static_cast<size_t>(len), 0);
  if (n > 0) {
    transport->heard = true;
  } else if (n < 0 && isTransient(errno)) {
    BIO_set_retry_read(bio);
  } else if (n <= 0) {
    transport->ended = true;
    if (n < 0) transport->lastErrno = errno;
  }
  return static_cast<int>(n);
}

long socketBioCtrl(BIO* bio, int cmd, long, void* ptr) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_C_GET_FD:
      if (transport == nullptr) return -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = transport->socket.get();
      return transport->socket.get();
    case BIO_CTRL_EOF:
      // Never "at end of file": OpenSSL would turn an end of file that it
      // learns of this way into a protocol error (SSL_ERROR_SSL), while the
      // legacy texts report a peer that vanished as a system error
      // (SSL_ERROR_SYSCALL, 5). A TCP end without close_notify is told
      // apart from close_notify (SSL_ERROR_ZERO_RETURN) by the exchange
      // itself, and never taken for the end of a reply unless asked.
      return 0;
    case BIO_CTRL_FLUSH:  // every write goes straight to the socket
    case BIO_CTRL_PUSH:   // nothing to do when filters are pushed or popped
    case BIO_CTRL_POP:
      return 1;
    default:
      return 0;
  }
}

int socketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static const BioMethodPtr method = [] {
    BioMethodPtr m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK |
                                    BIO_TYPE_DESCRIPTOR,
                                "cvssl socket"));
    if (!m || BIO_meth_set_write(m.get(), socketBioWrite) != 1 ||
        BIO_meth_set_read(m.get(), socketBioRead) != 1 ||
        BIO_meth_set_ctrl(m.get(), socketBioCtrl) != 1 ||
        BIO_meth_set_create(m.get(), socketBioCreate) != 1) {
      m.reset();
    }
    return m;
  }();
  return method.get();
}

}  // namespace

BioPtr newSocketBio(Transport* transport) {
  const BIO_METHOD* method = socketMethod();
  BioPtr bio(method != nullptr ? BIO_new(method) : nullptr);
  if (bio) BIO_set_data(bio.get(), transport);
  return bio;
}

bool waitForTls(const Transport& transport, int status) {
  return waitFor(transport.socket.get(), status == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                 *transport.deadline) != 0;
}

}  // namespace cvssl_internal
