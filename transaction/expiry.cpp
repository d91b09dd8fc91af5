/*
 * Turns the end dates of certificates into warning texts appended to a caller's list. Our own are
 * read once into a list that hangs on the SSL_CTX as ex data, so a later check only compares
 * stored dates with now; the server's are read from the connection at each check. Both ways end in
 * warnIfExpiring, which words the warning. Ours need rememberOwnCertificates to have run on the
 * same context; without it none are given.
 */
#include "expiry.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "options_internal.h"

namespace cvssl_internal {
namespace {

// One certificate as its warning needs it.
struct CertificateDates {
  std::string subject;
  std::time_t notAfter = 0;
};

using OwnCertificates = std::vector<CertificateDates>;

// OpenSSL calls this when a context is freed, even one that never had a list; ptr is then null and
// the delete does nothing.
void freeOwn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<OwnCertificates*>(ptr);
}

// The static is initialised once, so one ex data slot serves all contexts of the process. It is
// negative if OpenSSL could not give one, which callers test first.
int ownIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeOwn);
  return index;
}

bool notAfterOf(X509* cert, std::time_t* out) {
  std::tm tm{};
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  // The null test must come first: given null, ASN1_TIME_to_tm yields the current time, not an
  // error.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = timegm(&tm);
  return true;
}

std::string subjectOf(X509* cert) {
  cvssl_certificate_info info{};
  info.size = sizeof info;
  return describeCertificate(cert, &info) ? std::string(info.subject) : std::string();
}

// "<whose> <subject> expires in 12 days (2027-01-01 00:00 UTC)", or
// "... expired on ..." once it has.
void warnIfExpiring(const char* whose, const std::string& subject, std::time_t notAfter, int days,
                    std::time_t now, std::vector<std::string>* warnings) {
  // The limit itself still warns: with days 30, exactly 2592000 seconds left gives a warning, one
  // second more does not.
  if (days <= 0 || notAfter - now > static_cast<std::time_t>(days) * 86400) return;
  std::tm tm{};
  gmtime_r(&notAfter, &tm);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  std::string text = std::string(whose) + " " + subject;
  if (notAfter <= now) {
    text += " expired on " + std::string(date);
  } else {
    // Rounds down to whole days: 86399 seconds left gives 0, 172799 gives 1.
    const long long left = (notAfter - now) / 86400;
    text += left == 0   ? std::string(" expires within a day")
            : left == 1 ? std::string(" expires in 1 day")
                        : " expires in " + std::to_string(left) + " days";
    text += " (" + std::string(date) + ")";
  }
  warnings->push_back(std::move(text));
}

void remember(X509* cert, OwnCertificates* own) {
  CertificateDates dates;
  if (!notAfterOf(cert, &dates.notAfter)) return;  // nothing to warn of
  dates.subject = subjectOf(cert);
  own->push_back(std::move(dates));
}

}  // namespace

bool rememberOwnCertificates(SSL_CTX* ctx) {
  if (ownIndex() < 0) return false;
  auto own = std::make_unique<OwnCertificates>();
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  // Having no certificate is no failure: nothing is stored, and ownExpiryWarnings later finds
  // null.
  if (leaf == nullptr) return true;
  remember(leaf, own.get());
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1) {
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      remember(sk_X509_value(chain, i), own.get());
    }
  }
  // own holds the list until the context has taken the pointer, so a failure here frees it on
  // return.
  if (SSL_CTX_set_ex_data(ctx, ownIndex(), own.get()) != 1) return false;
  own.release();  // the context frees it (freeOwn)
  return true;
}

void ownExpiryWarnings(SSL_CTX* ctx, int days, std::time_t now,
                       std::vector<std::string>* warnings) {
  if (days <= 0 || ownIndex() < 0) return;
  const auto* own = static_cast<const OwnCertificates*>(SSL_CTX_get_ex_data(ctx, ownIndex()));
  if (own == nullptr) return;
  for (size_t i = 0; i < own->size(); ++i) {
    const CertificateDates& d = (*own)[i];
    warnIfExpiring(i == 0 ? "Our certificate" : "Our chain's certificate", d.subject, d.notAfter,
                   days, now, warnings);
  }
}

void serverExpiryWarnings(SSL* ssl, int days, std::time_t now,
                          std::vector<std::string>* warnings) {
  if (days <= 0) return;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  // Either chain is borrowed from the connection, so neither is freed here.
  if (chain == nullptr) chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    std::time_t notAfter = 0;
    if (!notAfterOf(cert, &notAfter)) continue;
    // The subject is printed only for a certificate that is warned of.
    if (notAfter - now > static_cast<std::time_t>(days) * 86400) continue;
    warnIfExpiring(i == 0 ? "The server's certificate" : "The server's chain certificate",
                   subjectOf(cert), notAfter, days, now, warnings);
  }
}

}  // namespace cvssl_internal
