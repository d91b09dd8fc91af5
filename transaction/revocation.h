// Revocation of the server's certificate: CRLs from a file of the call,
// checked by the chain verification of the handshake, and the OCSP response
// that the server staples to its handshake, checked as it arrives. Both
// refuse in the handshake, before any request byte. Internal.
#ifndef CVSSL_REVOCATION_H
#define CVSSL_REVOCATION_H

#include <string>

#include <openssl/ssl.h>

#include "call_settings.h"
#include "failure.h"

namespace cvssl_internal {

// What the checks of one connection found. The exchange attaches one to
// each connection (watchRevocation); the checks fill it in the handshake.
struct RevocationCheck {
  int ocspStatus = CVSSL_OCSP_STATUS_NONE;  // cvssl_ocsp_status
  // Why the server's certificate was refused for its revocation ("certificate
  // revoked (OCSP) ..."); empty when it was not.
  std::string refusal;
};

// The checks that need no context: a CRL check needs a CRL file and a CRL
// file needs a check. False, with failure filled (CVSSL_E_BAD_OPTION), when
// the call cannot go on.
bool checkRevocationSettings(const CallSettings& settings, Failure* failure);

// Appends to a context's key what of the revocation settings shapes the
// context: the CRL file's path and identity, the CRL check, the OCSP mode.
void appendRevocationKey(std::string* key, const CallSettings& settings);

// Applies the settings to a new context: loads the CRL file and turns the
// CRL check on; asks for a stapled OCSP response and checks the one that
// comes. False, with failure filled (CVSSL_E_TRUST, phase trust), when the
// CRL file cannot be read or holds no CRL.
bool applyRevocation(SSL_CTX* ctx, const CallSettings& settings, Failure* failure);

// Makes check the record of ssl's revocation checks; it must outlive the
// handshake.
bool watchRevocation(SSL* ssl, RevocationCheck* check);

}  // namespace cvssl_internal

#endif
