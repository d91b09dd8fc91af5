// The transaction exchange: one request over mutual TLS, one reply back.
#ifndef CVSSL_SSL_SEND_H
#define CVSSL_SSL_SEND_H

#include <openssl/ssl.h>

#include "cvssl_export.h"

extern "C" {

// Runs one blocking exchange with the server at host:port, authenticating
// with the key and certificate in certKeyFile. The reply, or a text of the
// form "<r_error>...</r_error>", lands in reply (at most replySize - 1 bytes,
// always terminated). Returns reply (null when reply is null).
// Connecting, the handshake and reading share one deadline of 60 seconds.
CVSSL_EXPORT char* cv_send(const char* request, const char* certKeyFile,
                           const char* host, int port, char* reply,
                           int replySize);

// The same exchange with a deadline of timeoutMs milliseconds for connecting,
// the handshake and reading together; a negative timeoutMs means no limit.
CVSSL_EXPORT char* cv_send_timeout(const char* request,
                                   const char* certKeyFile, const char* host,
                                   int port, char* reply, int replySize,
                                   int timeoutMs);

}  // extern "C"

// Releases the per-call TLS and socket resources of an exchange.
CVSSL_EXPORT void cleanup(SSL_CTX* ctx, SSL* ssl, int sock);

// Write "<r_error>msg code</r_error>" / "<r_error>msg</r_error>" into out,
// cut to outSize - 1 characters and always terminated. Return out.
CVSSL_EXPORT char* formatErr(const char* msg, int code, char* out, int outSize);
CVSSL_EXPORT char* formatErr(const char* msg, char* out, int outSize);

#endif
