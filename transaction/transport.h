// The wire under one TLS connection: the socket, the call's deadline, and
// what the socket said when it ended. Internal.
#ifndef CVSSL_TRANSPORT_H
#define CVSSL_TRANSPORT_H

#include <openssl/bio.h>

#include "net.h"
#include "ssl_handles.h"

namespace cvssl_internal {

// What the socket BIO reads from and writes to: the connection's one
// descriptor, the call's deadline, and whether the peer has ended the
// connection (closed or reset): from then on a read can never deliver
// data, so a failed read is not retried.
struct Transport {
  UniqueFd socket;
  const Deadline* deadline = nullptr;
  bool ended = false;
  bool heard = false;  // some bytes came from the peer
  int lastErrno = 0;  // why the connection failed, 0 for an orderly TCP end
};

// A BIO that reads and writes transport's socket (which stays the
// transport's); null when out of memory.
BioPtr newSocketBio(Transport* transport);

// Waits until the socket is ready for what OpenSSL asked for with status
// (SSL_ERROR_WANT_READ or _WANT_WRITE). False at the deadline.
bool waitForTls(const Transport& transport, int status);

}  // namespace cvssl_internal

#endif
