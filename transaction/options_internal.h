// The second interface's opaque objects as the library sees them.
#ifndef CVSSL_OPTIONS_INTERNAL_H
#define CVSSL_OPTIONS_INTERNAL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "call_settings.h"
#include "failure.h"
#include "cvssl/cvssl.h"
#include "secret.h"
#include "ssl_handles.h"

struct cvssl_options {
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  std::string pkcs12File;
  std::string peerName;
  std::vector<std::array<unsigned char, 32>> pins;
  cvssl_internal::Secret certPem;
  cvssl_internal::Secret keyPem;
  cvssl_internal::Secret passphrase;
  bool hasPassphrase = false;
  std::string opensslConf;
  std::string keyUri;
  std::string certUri;
  cvssl_internal::Secret pin;
  bool hasPin = false;
  int timeoutMs = 60 * 1000;
  int connectTimeoutMs = -1;
  int minTlsVersion = CVSSL_TLS_1_2;
  int maxTlsVersion = 0;  // 0: the newest OpenSSL offers
  std::string groups;
  std::string ciphers;
  std::string tls13Ciphersuites;
  bool requirePqGroup = false;
  std::string crlFile;
  cvssl_internal::CrlCheck crlCheck = cvssl_internal::CrlCheck::kOff;
  cvssl_internal::OcspMode ocsp = cvssl_internal::OcspMode::kOff;
  cvssl_internal::ReplyEnd replyEnd = cvssl_internal::ReplyEnd::kClose;
  size_t maxReplyBytes = 1024 * 1024;
  bool sessionResumption = true;
  bool uncleanCloseEndsReply = false;
  bool tcpFastOpen = false;
  int expiryWarningDays = 30;
  std::string keyLogFile;
  // Changes with every setting, and differs between any two options ever
  // made: a batch that is given the same options again reuses the settings
  // it made of them.
  std::uint64_t generation = nextGeneration();

  static std::uint64_t nextGeneration();
};

struct cvssl_reply {
  std::vector<unsigned char> body;  // followed by a zero byte not counted
  size_t bodyLen = 0;
  std::string protocol;
  std::string cipher;
  bool resumed = false;
  bool cleanClose = false;  // ended by close_notify
  double seconds = 0;
  std::vector<unsigned char> peerCertificate;  // DER
  cvssl_internal::X509Ptr peer;                // the same, as the handshake parsed it
  std::vector<std::vector<unsigned char>> peerChain;  // DER, leaf first
  std::string address;                         // "127.0.0.1:7443"
  std::string group;                           // the key exchange's group, "" for none
  cvssl_internal::Timings timings;
  std::vector<std::string> warnings;           // expiring certificates, an unused key log
  int ocspStatus = CVSSL_OCSP_STATUS_NONE;     // cvssl_ocsp_status
};

namespace cvssl_internal {

// "sha256//<base64>[;...]" into digests; false for any other form.
bool parsePins(const std::string& text, std::vector<std::array<unsigned char, 32>>* pins);

// The settings of one call from the options; false, with the reason, when
// the credentials named contradict each other or are missing. *code (when
// given) says which failure that is: CVSSL_E_CREDENTIALS, or
// CVSSL_E_BAD_OPTION for options that go with no key by URI.
bool settingsFromOptions(const cvssl_options& options, CallSettings* settings,
                         std::string* problem, int* code = nullptr);

// Fills info from a parsed certificate, as far as its size reaches;
// legacyContainer: it came from a PKCS#12 file in legacy algorithms.
bool describeCertificate(X509* cert, cvssl_certificate_info* info,
                         bool legacyContainer = false);

}  // namespace cvssl_internal

#endif
