// Keys and certificates named by URI: a key in a hardware token (PKCS#11)
// ("pkcs11:token=...;object=..."), reached through OpenSSL's stores and
// the providers that an OpenSSL configuration file of the caller's names.
// Those providers are loaded into a library context of our own, never into
// the process's default one, so that nothing else in the process sees them.
// Internal.
#ifndef CVSSL_KEY_STORE_H
#define CVSSL_KEY_STORE_H

#include <string>

#include <openssl/ssl.h>

#include "call_settings.h"
#include "failure.h"
#include "secret.h"

namespace cvssl_internal {

// The library context that the credentials' stores and their TLS context
// live in: with an OpenSSL configuration file named, a private context with
// the default provider and the file's providers (the default provider
// preferred wherever it offers an algorithm, so that the token does only
// what needs its key); without one, the process's default context (null).
// One private context is made per version of the file (path and identity)
// and kept for the life of the process: contexts made in it may be in use
// anywhere, and it must outlive all of them. A child made by fork makes
// its own (a token's sessions do not survive fork). False with failure
// filled (CVSSL_E_CREDENTIALS) when the file cannot be loaded.
bool libraryContextFor(const Credentials& credentials, OSSL_LIB_CTX** libctx, Failure* failure);

// Loads the key at credentials.keyUri, and the certificate at certUri (a
// URI, or a PEM file whose bytes are certBytes, chain after it; none: the
// certificate in the key's store that belongs to the key) into ctx, which
// was made in libctx. The PIN goes to the store when it asks for one.
// False with failure filled: CVSSL_E_PASSPHRASE for a PIN missing or
// refused, CVSSL_E_CREDENTIALS otherwise; messages name the URI without
// any PIN in it.
bool loadByUri(SSL_CTX* ctx, OSSL_LIB_CTX* libctx, const Credentials& credentials,
               const Secret& certBytes, Failure* failure);

// True when text starts with a URI scheme ("pkcs11:", "file:"); a path
// has none.
bool hasUriScheme(const std::string& text);

// The URI with any pin-value attribute taken out, for messages.
std::string uriForMessages(const std::string& uri);

}  // namespace cvssl_internal

#endif
