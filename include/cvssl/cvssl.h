/* cvssl: one request to a transaction server over mutual TLS, one reply.
 *
 * The C interface of libcvssl. It compiles as C and as C++ and needs no
 * OpenSSL header. Link with -lcvssl (pkg-config cvssl, or the CMake package
 * cvssl::cvssl).
 */
#ifndef CVSSL_CVSSL_H
#define CVSSL_CVSSL_H

#include "cvssl/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one blocking exchange with the server at host:port, authenticating
 * with the private key and certificate(s) in the PEM file certKeyFile. The
 * reply, or a text of the form "<r_error>...</r_error>", lands in reply (at
 * most replySize - 1 bytes, always terminated). Returns reply (null when
 * reply is null). Resolving, connecting, the handshake, writing and reading
 * share one deadline of 60 seconds. Safe to call from several threads. */
CVSSL_EXPORT char* cv_send(const char* request, const char* certKeyFile,
                           const char* host, int port, char* reply,
                           int replySize);

/* The same exchange with a deadline of timeoutMs milliseconds; a negative
 * timeoutMs means no limit. */
CVSSL_EXPORT char* cv_send_timeout(const char* request,
                                   const char* certKeyFile, const char* host,
                                   int port, char* reply, int replySize,
                                   int timeoutMs);

/* The function types, for callers that look the functions up at run time
 * with dlsym. */
typedef char* (*cv_send_fn)(const char* request, const char* certKeyFile,
                            const char* host, int port, char* reply,
                            int replySize);
typedef char* (*cv_send_timeout_fn)(const char* request,
                                    const char* certKeyFile, const char* host,
                                    int port, char* reply, int replySize,
                                    int timeoutMs);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
