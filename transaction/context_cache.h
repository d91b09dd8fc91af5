// Client contexts kept across exchanges, so that a call does not parse the
// trust store and the client's key and certificate again.
#ifndef CVSSL_CONTEXT_CACHE_H
#define CVSSL_CONTEXT_CACHE_H

#include <openssl/ssl.h>

#include "call_settings.h"
#include "failure.h"
#include "ssl_handles.h"

namespace cvssl_internal {

enum class ContextStatus {
  kReady,         // ctx holds a reference of the caller's own
  kNoContext,     // the TLS library could not make a context
  kKeyFileFailed  // the key or the certificate could not be loaded
};

// A kept context handed out to one call: the status, and with kReady an
// owner of one reference to the context.
struct ClientContext {
  ContextStatus status;
  SslCtxPtr ctx;
};

// Returns a client context for certKeyFile: verification of the server on,
// trust from the default verify locations, TLS 1.2 at least, no session
// reuse, the key and certificate of certKeyFile loaded, and the further
// certificates of the file sent as the client's chain (built once, without
// the root). The file is opened once; its identity (device, inode, size,
// modification time) and its bytes come from that one descriptor, so a
// context always holds one version of the file. A context is reused only
// while the key file, the trust files and SSL_CERT_FILE / SSL_CERT_DIR are
// what they were when it was made; any change makes a new one. Safe to
// call from several threads at once, and in a child made by fork (which
// starts with contexts of its own).
ClientContext acquireClientContext(const char* certKeyFile);

// The same for the settings of the second interface: credentials of any
// form, trust from a CA file and/or directory or the default locations, a
// minimum protocol version. A context is kept per distinct set of these,
// keyed by the bytes of the credentials (each file read once per call) and
// the identity of the trust files. On failure (kKeyFileFailed or
// kNoContext) failure says why.
ClientContext acquireClientContextFor(const CallSettings& settings, Failure* failure);

// How many contexts are kept at most (at least 1).
void setMaxContexts(size_t count);

// Forgets every kept context and trust store (for tests).
void clearContextCache();

}  // namespace cvssl_internal

#endif
