#include "revocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "credentials.h"
#include "net.h"
#include "ssl_handles.h"

namespace cvssl_internal {
namespace {

// A CRL file larger than this is refused: a CA's CRL of a few hundred
// thousand entries stays well below it.
constexpr off_t kMaxCrlFileBytes = 64L * 1024 * 1024;

// Clocks of the responder and ours may differ this much (seconds) when
// a response's thisUpdate and nextUpdate are checked.
constexpr long kOcspLeewaySeconds = 300;

// The CRLs of a context, owned by it; the verification of each of its
// connections is given them (see verifyWithCrls).
void freeCrls(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  sk_X509_CRL_pop_free(static_cast<STACK_OF(X509_CRL)*>(ptr), X509_CRL_free);
}

int crlIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCrls);
  return index;
}

int checkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

RevocationCheck* checkOf(SSL* ssl) {
  return checkIndex() >= 0 ? static_cast<RevocationCheck*>(SSL_get_ex_data(ssl, checkIndex()))
                           : nullptr;
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string("?");
}

std::string timeText(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || t == nullptr || ASN1_TIME_print(bio.get(), t) != 1) return "";
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

bool trustFailure(Failure* failure, std::string message, int sysErrno = 0) {
  return failure->set(CVSSL_E_TRUST, CVSSL_PHASE_TRUST, Step::kCredentials, std::move(message),
                      sysErrno);
}

// Reads the CRLs of a PEM file (certificates and other blocks in it are
// skipped). Only a regular file is read: a FIFO at the path cannot stall
// the call.
bool loadCrls(const std::string& path, X509CrlStackPtr* out, Failure* failure) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  int err = 0;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_size > kMaxCrlFileBytes) {
    err = EFBIG;
  }
  std::string bytes;
  if (err == 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd.get(), &bytes[got], bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  if (err != 0) {
    return trustFailure(failure,
                        "Cannot read the CRL file " + path + ": " + std::strerror(err), err);
  }
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  X509CrlStackPtr crls(sk_X509_CRL_new_null());
  if (!bio || !crls) return trustFailure(failure, "Out of memory");
  ERR_set_mark();
  X509InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  ERR_pop_to_mark();
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->crl == nullptr) continue;
    if (sk_X509_CRL_push(crls.get(), info->crl) <= 0) {
      return trustFailure(failure, "Out of memory");
    }
    info->crl = nullptr;  // the stack owns it now
  }
  if (sk_X509_CRL_num(crls.get()) == 0) {
    return trustFailure(failure, "The CRL file " + path + " holds no PEM CRL");
  }
  *out = std::move(crls);
  return true;
}

// Verifies the server's chain as OpenSSL would, with the context's CRLs
// offered to the check (the CRL_CHECK flags are on the context). The trust
// store itself stays free of CRLs: the store of the default locations is
// shared by contexts with and without them.
int verifyWithCrls(X509_STORE_CTX* store, void* arg) {
  X509_STORE_CTX_set0_crls(store, static_cast<STACK_OF(X509_CRL)*>(arg));
  const int ok = X509_verify_cert(store);
  if (ok > 0 || X509_STORE_CTX_get_error(store) != X509_V_ERR_CERT_REVOKED) return ok;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  RevocationCheck* check = ssl != nullptr ? checkOf(ssl) : nullptr;
  X509* revoked = X509_STORE_CTX_get_current_cert(store);
  if (check != nullptr && revoked != nullptr) {
    const std::string subject = nameText(X509_get_subject_name(revoked));
    check->refusal = X509_STORE_CTX_get_error_depth(store) == 0
                         ? "certificate " + subject + " revoked (CRL)"
                         : "its issuing CA " + subject + " is revoked (CRL)";
  }
  return ok;
}

// Why a stapled response cannot be trusted, or "" when it can; sets
// *basicOut to its basic response.
std::string unusableResponse(const unsigned char* der, long len, OcspBasicPtr* basicOut) {
  const unsigned char* p = der;
  OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, len));
  if (!response) return "it is not an OCSP response";
  const int status = OCSP_response_status(response.get());
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return std::string("the responder answered \"") + OCSP_response_status_str(status) + "\"";
  }
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return "it holds no basic response";
  *basicOut = std::move(basic);
  return "";
}

// Finds the single response for cert (issued by issuer) under the hash
// algorithms responders use for certificate ids.
bool findStatus(OCSP_BASICRESP* basic, X509* cert, X509* issuer, int* status, int* reason,
                ASN1_GENERALIZEDTIME** revokedAt, ASN1_GENERALIZEDTIME** thisUpdate,
                ASN1_GENERALIZEDTIME** nextUpdate) {
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
    OcspCertIdPtr id(OCSP_cert_to_id(md, cert, issuer));
    if (id && OCSP_resp_find_status(basic, id.get(), status, reason, revokedAt, thisUpdate,
                                    nextUpdate) == 1) {
      return true;
    }
  }
  return false;
}

// Judges the stapled response of a full handshake: 1 to go on, 0 to end
// the handshake (with the alert bad_certificate_status_response), the
// reason in check.
int judgeStaple(SSL* ssl, OcspMode mode, RevocationCheck* check) {
  auto refuse = [check](std::string why) {
    check->refusal = std::move(why);
    return 0;
  };
  const unsigned char* der = nullptr;
  const long len = SSL_get_tlsext_status_ocsp_resp(ssl, &der);
  if (der == nullptr || len <= 0) {
    check->ocspStatus = CVSSL_OCSP_STATUS_NOT_STAPLED;
    if (mode == OcspMode::kRequire) {
      return refuse("no stapled OCSP response, which CVSSL_OCSP_REQUIRE asks for");
    }
    return 1;
  }
  OcspBasicPtr basic;
  const std::string unusable = unusableResponse(der, len, &basic);
  if (!unusable.empty()) return refuse("the stapled OCSP response is unusable: " + unusable);
  // The chain the handshake has just verified: the server's certificate,
  // its issuer, up to a trusted root.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  if (chain == nullptr || sk_X509_num(chain) < 2) {
    return refuse("the stapled OCSP response cannot be checked: the server's certificate has "
                  "no issuer in its verified chain");
  }
  X509* cert = sk_X509_value(chain, 0);
  X509* issuer = sk_X509_value(chain, 1);
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (OCSP_basic_verify(basic.get(), chain, store, 0) != 1) {
    const std::string reasons = drainOpenSslErrors();
    return refuse("the stapled OCSP response is not signed by the issuer or a responder it "
                  "authorised" + (reasons.empty() ? std::string() : " (" + reasons + ")"));
  }
  int status = -1;
  int reason = -1;
  ASN1_GENERALIZEDTIME* revokedAt = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  if (!findStatus(basic.get(), cert, issuer, &status, &reason, &revokedAt, &thisUpdate,
                  &nextUpdate)) {
    return refuse("the stapled OCSP response is not about the server's certificate " +
                  nameText(X509_get_subject_name(cert)));
  }
  if (OCSP_check_validity(thisUpdate, nextUpdate, kOcspLeewaySeconds, -1) != 1) {
    ERR_clear_error();
    return refuse("the stapled OCSP response is out of date (this update " +
                  timeText(thisUpdate) +
                  (nextUpdate != nullptr ? ", next update " + timeText(nextUpdate) : "") + ")");
  }
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    std::string why = "certificate " + nameText(X509_get_subject_name(cert)) +
                      " revoked (OCSP) at " + timeText(revokedAt);
    if (reason >= 0) why += std::string(", reason ") + OCSP_crl_reason_str(reason);
    return refuse(std::move(why));
  }
  if (status == V_OCSP_CERTSTATUS_GOOD) {
    check->ocspStatus = CVSSL_OCSP_STATUS_GOOD;
    return 1;
  }
  check->ocspStatus = CVSSL_OCSP_STATUS_UNKNOWN;
  if (mode == OcspMode::kRequire) {
    return refuse("the stapled OCSP response gives the status \"unknown\" for the certificate, "
                  "and CVSSL_OCSP_REQUIRE asks for \"good\"");
  }
  return 1;
}

// OpenSSL calls this once the server's certificate is verified, with or
// without a staple. A resumed handshake verifies no certificate and carries
// no staple: its session passed these checks at its own full handshake,
// under the same settings (they are part of the context that keeps the
// session).
int onStatus(SSL* ssl, void* arg) {
  const OcspMode mode = *static_cast<const OcspMode*>(arg);
  RevocationCheck* check = checkOf(ssl);
  RevocationCheck unwatched;
  if (check == nullptr) check = &unwatched;
  if (SSL_session_reused(ssl) == 1) {
    check->ocspStatus = CVSSL_OCSP_STATUS_RESUMED;
    return 1;
  }
  return judgeStaple(ssl, mode, check);
}

bool badOption(Failure* failure, std::string message) {
  return failure->set(CVSSL_E_BAD_OPTION, CVSSL_PHASE_NONE, Step::kContext, std::move(message));
}

}  // namespace

bool checkRevocationSettings(const CallSettings& s, Failure* failure) {
  if (s.crlCheck != CrlCheck::kOff && s.crlFile.empty()) {
    return badOption(failure,
                     "CVSSL_OPT_CRL_CHECK is on but no CVSSL_OPT_CRL_FILE names the CRLs");
  }
  if (s.crlCheck == CrlCheck::kOff && !s.crlFile.empty()) {
    return badOption(failure, "CVSSL_OPT_CRL_FILE " + s.crlFile +
                                  " is set but CVSSL_OPT_CRL_CHECK is off: set it to "
                                  "CVSSL_CRL_CHECK_LEAF or CVSSL_CRL_CHECK_CHAIN");
  }
  return true;
}

void appendRevocationKey(std::string* key, const CallSettings& s) {
  appendField(key, s.crlFile.data(), s.crlFile.size());
  appendIdentity(key, identityOf(s.crlFile));
  const int modes[2] = {static_cast<int>(s.crlCheck), static_cast<int>(s.ocsp)};
  appendField(key, modes, sizeof modes);
}

bool applyRevocation(SSL_CTX* ctx, const CallSettings& s, Failure* failure) {
  if (s.crlCheck != CrlCheck::kOff) {
    X509CrlStackPtr crls;
    if (!loadCrls(s.crlFile, &crls, failure)) return false;
    if (crlIndex() < 0 || SSL_CTX_set_ex_data(ctx, crlIndex(), crls.get()) != 1) {
      return trustFailure(failure, "Out of memory");
    }
    STACK_OF(X509_CRL)* kept = crls.release();  // the context frees it (freeCrls)
    SSL_CTX_set_cert_verify_callback(ctx, verifyWithCrls, kept);
    unsigned long flags = X509_V_FLAG_CRL_CHECK;
    if (s.crlCheck == CrlCheck::kChain) flags |= X509_V_FLAG_CRL_CHECK_ALL;
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), flags);
  }
  if (s.ocsp != OcspMode::kOff) {
    static const OcspMode kIfStapled = OcspMode::kIfStapled;
    static const OcspMode kRequire = OcspMode::kRequire;
    const OcspMode* mode = s.ocsp == OcspMode::kRequire ? &kRequire : &kIfStapled;
    if (SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) != 1 ||
        SSL_CTX_set_tlsext_status_cb(ctx, onStatus) != 1 ||
        SSL_CTX_set_tlsext_status_arg(ctx, const_cast<OcspMode*>(mode)) != 1) {
      return failure->set(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kContext,
                          "The TLS library could not ask for a stapled OCSP response");
    }
  }
  return true;
}

bool watchRevocation(SSL* ssl, RevocationCheck* check) {
  return checkIndex() >= 0 && SSL_set_ex_data(ssl, checkIndex(), check) == 1;
}

}  // namespace cvssl_internal
