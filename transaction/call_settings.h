// What one exchange is asked to do: credentials, trust, the server's name,
// limits and reply framing. The legacy calls fill it from their arguments,
// cvssl_send from a cvssl_options. Internal to the library.
#ifndef CVSSL_CALL_SETTINGS_H
#define CVSSL_CALL_SETTINGS_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "secret.h"

namespace cvssl_internal {

// Where our key and certificate come from.
struct Credentials {
  enum class Kind {
    kNone,     // nothing named
    kPemFile,  // certFile holds the certificate(s), and the key unless keyFile/keyPem is set
    kPemText,  // certPem holds the certificate(s), and the key unless keyPem/keyFile is set
    kPkcs12,   // certFile is a PKCS#12 file
    kKeyUri,   // keyUri names the key in a store (a token); certUri its certificate, or
               // certFile when certUri is a path; neither: searched at the key's URI
  };
  Kind kind = Kind::kNone;
  std::string certFile;
  std::string keyFile;
  Secret certPem;
  Secret keyPem;
  Secret passphrase;
  bool hasPassphrase = false;
  // kKeyUri only.
  std::string keyUri;
  std::string certUri;
  std::string opensslConf;  // whose providers the stores are opened with; empty: the process's
  Secret pin;
  bool hasPin = false;
};

// Which certificate authorities the server's certificate must chain to:
// the default verify locations when neither is set.
struct Trust {
  std::string caFile;
  std::string caPath;
  bool isDefault() const { return caFile.empty() && caPath.empty(); }
};

enum class ReplyEnd { kClose, kFirstRead };

// Which certificates of the server's chain must not be on a CRL of the CRL
// file: none, the server's own, or every one up to the root.
enum class CrlCheck { kOff = 0, kLeaf = 1, kChain = 2 };

// What the server's stapled OCSP response must say: nothing asked for; a
// staple that comes must be valid and not revoked; a valid staple that is
// not revoked must come.
enum class OcspMode { kOff = 0, kIfStapled = 1, kRequire = 2 };

struct CallSettings {
  Credentials credentials;
  Trust trust;
  std::string peerName;         // empty: the host connected to
  int timeoutMs = 60 * 1000;    // < 0: none
  int connectTimeoutMs = -1;    // < 0: the whole limit
  int minTlsVersion = 0x0303;   // TLS 1.2
  int maxTlsVersion = 0;        // 0: the newest OpenSSL offers
  // OpenSSL's list forms; empty: OpenSSL's defaults (see tls_policy.h).
  std::string groups;
  std::string ciphers;
  std::string tls13Ciphersuites;
  // The key exchange must use a post-quantum hybrid group.
  bool requirePqGroup = false;
  std::vector<std::array<unsigned char, 32>> pins;  // SHA-256 of the server's public key
  // Revocation of the server's certificate (see revocation.h).
  std::string crlFile;  // PEM file of CRLs; empty: none
  CrlCheck crlCheck = CrlCheck::kOff;
  OcspMode ocsp = OcspMode::kOff;
  ReplyEnd replyEnd = ReplyEnd::kClose;
  size_t maxReplyBytes = 1024 * 1024;
  bool sessionResumption = true;
  // With kClose: a TCP end after whole records ends the reply too.
  bool uncleanCloseEndsReply = false;
  // TCP Fast Open: the ClientHello rides on the SYN to a server that gave
  // this host a cookie before.
  bool tcpFastOpen = false;
  // A reply warns of certificates (ours, the server's) that expire within
  // this many days; 0: never.
  int expiryWarningDays = 30;
  // For debugging: the file that gets the connections' TLS secrets (see
  // key_log.h); empty: none.
  std::string keyLogFile;
  // A reply without '<' is a rejection (the legacy adapter checks its own
  // text form instead).
  bool rejectWithoutLt = true;
  // A first read longer than maxReplyBytes is cut to it instead of failing
  // (the legacy caller's fixed buffer).
  bool cutAtMax = false;
};

}  // namespace cvssl_internal

#endif
