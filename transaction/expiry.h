// Warnings about certificates that expire soon: ours (the credentials a
// context was built from, read once when the context is built) and the
// server's (the chain of a finished handshake). Internal.
#ifndef CVSSL_EXPIRY_H
#define CVSSL_EXPIRY_H

#include <ctime>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace cvssl_internal {

// Keeps on ctx the subject and end of validity of our certificate and of
// each certificate of its chain, as the context sends them. Call once the
// credentials are loaded into ctx. False when out of memory.
bool rememberOwnCertificates(SSL_CTX* ctx);

// Appends a warning for each certificate of ours kept on ctx that expires
// within days of now (or has expired). days <= 0: none.
void ownExpiryWarnings(SSL_CTX* ctx, int days, std::time_t now,
                       std::vector<std::string>* warnings);

// The same for the server's certificate and chain on a finished
// connection: the chain the handshake verified, or the one a resumed
// session kept.
void serverExpiryWarnings(SSL* ssl, int days, std::time_t now,
                          std::vector<std::string>* warnings);

}  // namespace cvssl_internal

#endif
