// What the options ask of the TLS layer beyond trust and credentials: the
// range of protocol versions, the key exchange groups, the cipher suites,
// and whether the key exchange must be post-quantum. Lists can only narrow
// what the context's security level allows (at least level 2). Internal.
#ifndef CVSSL_TLS_POLICY_H
#define CVSSL_TLS_POLICY_H

#include <string>

#include <openssl/ssl.h>

#include "call_settings.h"
#include "failure.h"

namespace cvssl_internal {

// The checks that need no context: a version range that is not empty, and
// what the running OpenSSL cannot do (ML-KEM groups before 3.5). False,
// with failure filled (CVSSL_E_BAD_OPTION), when the call cannot go on.
bool checkTlsPolicy(const CallSettings& settings, Failure* failure);

// Appends to a context's key what of the policy shapes the context.
void appendTlsPolicyKey(std::string* key, const CallSettings& settings);

// Applies the policy to a new context: maximum version, groups, cipher
// lists. False, with failure filled (CVSSL_E_BAD_OPTION naming the option),
// when OpenSSL refuses a list or a list leaves nothing usable.
bool applyTlsPolicy(SSL_CTX* ctx, const CallSettings& settings, Failure* failure);

// The name of the group the finished handshake on ssl used for its key
// exchange, "" for none.
std::string negotiatedGroup(SSL* ssl);

// True for a group whose key exchange is post-quantum: ML-KEM, alone or in
// a hybrid (X25519MLKEM768, SecP256r1MLKEM768, SecP384r1MLKEM1024).
bool isPostQuantumGroup(const std::string& name);

}  // namespace cvssl_internal

#endif
