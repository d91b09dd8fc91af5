// Loading our key and certificates, and the trusted CAs, in every form the
// second interface accepts: PEM files and text, separate key files, PKCS#12,
// encrypted keys with a pass-phrase. Nothing ever prompts for one.
#ifndef CVSSL_CREDENTIALS_H
#define CVSSL_CREDENTIALS_H

#include <string>

#include <openssl/ssl.h>

#include "call_settings.h"
#include "failure.h"
#include "secret.h"
#include "ssl_handles.h"

namespace cvssl_internal {

// Reads a whole file (at most 1 MiB) into bytes. False with errno-style
// error in *err (EFBIG for a file too large, EINVAL for no regular file).
bool readWholeFile(const std::string& path, Secret* bytes, int* err);

// The bytes of the credentials' files (each file read once), or of their
// texts: what a kept context is built from and keyed by.
struct CredentialBytes {
  Secret cert;  // certificate(s), the key too unless separateKey; or PKCS#12
  Secret key;
  bool separateKey = false;
};

// Reads the credentials' files. On failure fills failure (code
// CVSSL_E_CREDENTIALS, phase credentials, the system error) and returns
// false.
bool readCredentials(const Credentials& credentials, CredentialBytes* bytes, Failure* failure);

// Loads the credentials into ctx from their bytes: key, certificate, and the
// chain that follows the certificate (sent without a root). On failure
// fills failure (code CVSSL_E_CREDENTIALS or CVSSL_E_PASSPHRASE, phase
// credentials) and returns false.
bool loadCredentials(SSL_CTX* ctx, const Credentials& credentials, const CredentialBytes& bytes,
                     Failure* failure);

// A trust store from a CA file and/or directory; null with failure filled
// (CVSSL_E_TRUST, phase trust) when neither can be used.
X509StorePtr loadTrust(const Trust& trust, Failure* failure);

// The certificate of the credentials, loaded as for an exchange.
bool describeCredentials(const Credentials& credentials, cvssl_certificate_info* info,
                         Failure* failure);

}  // namespace cvssl_internal

#endif
