// The certificate authorities a server's certificate must chain to: the
// default verify locations, or a CA file and/or directory of the call.
// Internal.
#ifndef CVSSL_TRUST_STORE_H
#define CVSSL_TRUST_STORE_H

#include <string>
#include <vector>

#include "call_settings.h"
#include "credentials.h"
#include "failure.h"
#include "ssl_handles.h"

namespace cvssl_internal {

// The default verify locations as OpenSSL resolves them: the environment
// variables when set, the built-in paths otherwise; and the identity of each
// file and directory behind them. Equal values mean an equal trust store.
struct TrustSources {
  std::string certFile;
  std::string certDirs;
  std::vector<FileIdentity> identities;

  static TrustSources current();
  bool operator==(const TrustSources& o) const;
};

// A store of the default verify locations. Named by SSL_CERT_FILE, the file
// is loaded at once, as OpenSSL does; the system's own bundle file is read
// only when the hashed directory lacks an issuer.
X509StorePtr newDefaultTrustStore();

// A store of a CA file and/or directory; null with failure filled
// (CVSSL_E_TRUST, phase trust) when either cannot be used.
X509StorePtr loadTrust(const Trust& trust, Failure* failure);

// Appends what tells this trust from another (paths and identities) to key.
void appendTrustKey(std::string* key, const Trust& trust);

}  // namespace cvssl_internal

#endif
