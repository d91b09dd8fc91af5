// Client contexts kept across exchanges, so that a call does not parse the
// trust store and the client's key and certificates again. Internal.
#ifndef CVSSL_CONTEXT_CACHE_H
#define CVSSL_CONTEXT_CACHE_H

#include <cstddef>

#include "call_settings.h"
#include "failure.h"
#include "net.h"
#include "ssl_handles.h"

namespace cvssl_internal {

// Returns a client context for the settings: verification of the server
// on, their trust (the default verify locations when they name none),
// their protocol versions, groups and cipher suites, their revocation
// checks (CRL file, stapled OCSP), their key and certificate with the chain
// after it (sent without the root), sessions kept per destination. Null
// with failure filled (phase credentials or trust, or the library) when
// none can be had.
//
// One context is kept per distinct credentials, trust and TLS policy, the
// least recently used going first once the cache is full. Files are opened
// once per call and known by their identity (device, inode, size,
// modification time), texts by their digest: a key file replaced (by
// rename or in place), a changed CA or CRL file or SSL_CERT_FILE / SSL_CERT_DIR
// make a new context, and a context always holds one version of each file.
// Credentials are loaded outside any lock that other calls take: a call
// whose context is kept never waits for another call's load; calls that
// want the same new context share one load, each waiting no longer than
// its deadline. Loads that fail for what the credentials hold (a wrong
// pass-phrase, a key that is not the certificate's) are kept as failures
// too, so that such calls do not decrypt again. Safe from several threads
// at once, and in a child made by fork (which starts with contexts of its
// own).
SslCtxPtr acquireClientContext(const CallSettings& settings, const Deadline& deadline,
                               Failure* failure);

// How many contexts are kept at most (at least 1); 64 by default.
void setMaxContexts(size_t count);

}  // namespace cvssl_internal

#endif
