// Descriptions of certificates: ours, the server's, or any DER one.

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "api_guard.h"
#include "cvssl/cvssl.h"
#include "options_internal.h"
#include "ssl_handles.h"
#include "text_field.h"

namespace cvssl_internal {
namespace {

// Prints the name into a memory BIO in RFC 2253 form. A failure gives the same empty text as an
// empty name.
std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  // The bytes belong to the BIO and are not a terminated string, so they are copied by length
  // before it is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Seconds since 1970; a missing or unreadable time gives 0. The parsed fields are in UTC, hence
// timegm: mktime would shift them by the local zone.
long long unixTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<long long>(timegm(&tm));
}

}  // namespace

// Filled whole in a record of this library's size, then copied as far as
// the caller's record reaches: a caller built against an older, shorter
// record gets the fields it knows.
bool describeCertificate(X509* cert, cvssl_certificate_info* info, bool legacyContainer) {
  cvssl_certificate_info full{};
  full.legacy_container = legacyContainer ? 1 : 0;
  copyText(full.subject, nameText(X509_get_subject_name(cert)));
  copyText(full.issuer, nameText(X509_get_issuer_name(cert)));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
  // Without a converted serial the field stays empty, as full starts zeroed, and the description
  // still succeeds.
  if (serial) {
    char* hex = BN_bn2hex(serial.get());
    if (hex != nullptr) {
      copyText(full.serial, hex);
      OPENSSL_free(hex);
    }
  }
  full.not_before = unixTime(X509_get0_notBefore(cert));
  full.not_after = unixTime(X509_get0_notAfter(cert));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  // Failing here leaves the caller's record untouched, since nothing is copied to it before the
  // end.
  if (X509_digest(cert, EVP_sha256(), digest, &digestLen) != 1) return false;
  static const char kHex[] = "0123456789abcdef";
  // Two digits per byte, high half first: 0xa7 becomes "a7".
  for (unsigned int i = 0; i < digestLen && 2 * i + 1 < sizeof full.sha256; ++i) {
    full.sha256[2 * i] = kHex[digest[i] >> 4];
    full.sha256[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  // The caller's size field is skipped and keeps its value. With an 8-byte size_t, a record of
  // size 40 gets 32 bytes from offset 8; a size below 8 would make the subtraction wrap, so
  // callers must rule it out.
  const size_t size = info->size < sizeof full ? info->size : sizeof full;
  std::memcpy(reinterpret_cast<char*>(info) + sizeof info->size,
              reinterpret_cast<const char*>(&full) + sizeof full.size, size - sizeof info->size);
  return true;
}

}  // namespace cvssl_internal

extern "C" int cvssl_certificate_describe(const unsigned char* der, size_t len,
                                          cvssl_certificate_info* info) {
  // LONG_MAX bounds the cast for d2i_X509, and the size check protects the subtraction in
  // describeCertificate.
  if (der == nullptr || info == nullptr || len == 0 || len > LONG_MAX ||
      info->size < sizeof(size_t)) {
    return CVSSL_E_BAD_OPTION;
  }
  int result = CVSSL_E_INTERNAL;
  const cvssl_internal::Trouble trouble = cvssl_internal::guarded([&] {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der;
    cvssl_internal::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (!cert) {
      result = CVSSL_E_BAD_OPTION;
      return;
    }
    result = cvssl_internal::describeCertificate(cert.get(), info) ? CVSSL_OK : CVSSL_E_INTERNAL;
  });
  return trouble == cvssl_internal::Trouble::kNone ? result : CVSSL_E_OUT_OF_MEMORY;
}
