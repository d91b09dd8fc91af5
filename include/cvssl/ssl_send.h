// The C++ helpers of the exchange, exported under their C++ names: cleanup
// releases a call's TLS and socket resources, formatErr writes the
// "<r_error>" texts. Programs normally need only cvssl.h.
#ifndef CVSSL_SSL_SEND_H
#define CVSSL_SSL_SEND_H

#include "cvssl/cvssl.h"
#include "cvssl/export.h"

// OpenSSL's own type names, declared here so that no OpenSSL header is
// needed: SSL_CTX and SSL are these structures.
struct ssl_ctx_st;
struct ssl_st;

// Releases the connection object, the context and the socket (when greater
// than 0), each only if present, in that order.
CVSSL_EXPORT void cleanup(ssl_ctx_st* ctx, ssl_st* ssl, int sock);

// Write "<r_error>msg code</r_error>" / "<r_error>msg</r_error>" into out,
// cut to outSize - 1 characters and always terminated. Return out.
CVSSL_EXPORT char* formatErr(const char* msg, int code, char* out, int outSize);
CVSSL_EXPORT char* formatErr(const char* msg, char* out, int outSize);

#endif
