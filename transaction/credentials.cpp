#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "options_internal.h"

namespace cvssl_internal {
namespace {

constexpr off_t kMaxFileBytes = 1 << 20;

// What the pass-phrase callback was given and whether it was asked: an
// encrypted key asks for it, a plain one never does.
struct PassphraseState {
  const Credentials* credentials;
  bool asked = false;
};

// Hands OpenSSL the pass-phrase of the credentials, or none: the key then
// fails to load at once instead of prompting on a terminal.
int supplyPassphrase(char* buf, int size, int, void* userdata) {
  auto* state = static_cast<PassphraseState*>(userdata);
  state->asked = true;
  const Credentials& c = *state->credentials;
  if (!c.hasPassphrase || c.passphrase.size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, c.passphrase.data(), c.passphrase.size());
  return static_cast<int>(c.passphrase.size());
}

BioPtr memoryBio(const Secret& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool fail(Failure* failure, int code, const std::string& message, int sysErrno = 0) {
  failure->code = code;
  failure->phase = code == CVSSL_E_TRUST ? CVSSL_PHASE_TRUST : CVSSL_PHASE_CREDENTIALS;
  failure->message = message;
  failure->sysErrno = sysErrno;
  failure->opensslErrors = drainOpenSslErrors();
  return false;
}

std::string describeSource(const Credentials& c) {
  switch (c.kind) {
    case Credentials::Kind::kPemFile:
    case Credentials::Kind::kPkcs12:
      return c.certFile;
    case Credentials::Kind::kPemText:
      return "the PEM text given";
    case Credentials::Kind::kNone:
      break;
  }
  return "nowhere";
}

bool readSource(const std::string& path, Secret* bytes, Failure* failure, const char* what) {
  int err = 0;
  if (readWholeFile(path, bytes, &err)) return true;
  return fail(failure, CVSSL_E_CREDENTIALS,
              std::string("Cannot read the ") + what + " " + path + ": " + std::strerror(err),
              err);
}

// Our certificate and the chain after it, then our key, into ctx. Only the
// chain built here is sent (OpenSSL's own building at each handshake would
// add the root): the file's further certificates, completed from the trust
// store where it can be, without the root, which the server has anyway. A
// chain that cannot be completed is no failure: the server may hold the
// rest.
bool useKeyAndCertificates(SSL_CTX* ctx, EVP_PKEY* key, X509* leaf, STACK_OF(X509)* chain,
                           const std::string& source, Failure* failure) {
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_use_certificate(ctx, leaf) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return fail(failure, CVSSL_E_CREDENTIALS,
                "The private key and the certificate of " + source + " are not a pair");
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(cert) & EXFLAG_SS) != 0) continue;  // a root
    if (SSL_CTX_add1_chain_cert(ctx, cert) != 1) {
      return fail(failure, CVSSL_E_CREDENTIALS, "Cannot use the certificate chain of " + source);
    }
  }
  ERR_set_mark();
  SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_UNTRUSTED | SSL_BUILD_CHAIN_FLAG_NO_ROOT |
                                    SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
  ERR_pop_to_mark();
  return true;
}

bool loadPem(SSL_CTX* ctx, const Credentials& c, const CredentialBytes& bytes,
             Failure* failure) {
  const std::string source = describeSource(c);
  const std::string keySource = !c.keyFile.empty()  ? c.keyFile
                                : !c.keyPem.empty() ? std::string("the key text given")
                                                    : source;
  BioPtr keyBio = memoryBio(bytes.separateKey ? bytes.key : bytes.cert);
  PassphraseState state{&c};
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, supplyPassphrase, &state)
                     : nullptr);
  if (!key) {
    if (state.asked && !c.hasPassphrase) {
      return fail(failure, CVSSL_E_PASSPHRASE,
                  "The private key in " + keySource + " is encrypted and no pass-phrase was given");
    }
    if (state.asked) {
      return fail(failure, CVSSL_E_PASSPHRASE,
                  "The pass-phrase does not decrypt the private key in " + keySource);
    }
    return fail(failure, CVSSL_E_CREDENTIALS, "No private key found in " + keySource);
  }

  BioPtr certBio = memoryBio(bytes.cert);
  X509Ptr leaf(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) return fail(failure, CVSSL_E_CREDENTIALS, "No certificate found in " + source);
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return fail(failure, CVSSL_E_OUT_OF_MEMORY, "Out of memory");
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    if (sk_X509_push(chain.get(), extra) == 0) {
      X509_free(extra);
      return fail(failure, CVSSL_E_OUT_OF_MEMORY, "Out of memory");
    }
  }
  ERR_clear_error();  // the end of the PEM text
  return useKeyAndCertificates(ctx, key.get(), leaf.get(), chain.get(), source, failure);
}

bool loadPkcs12(SSL_CTX* ctx, const Credentials& c, const CredentialBytes& bytes,
                Failure* failure) {
  BioPtr bio = memoryBio(bytes.cert);
  Pkcs12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
  if (!p12) return fail(failure, CVSSL_E_CREDENTIALS, c.certFile + " is not a PKCS#12 file");

  // Without a pass-phrase, try the two forms of an empty one.
  std::string pass(c.passphrase.data(), c.passphrase.size());
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  bool parsed;
  if (c.hasPassphrase) {
    parsed = PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &ca) == 1;
  } else {
    parsed = PKCS12_parse(p12.get(), nullptr, &key, &cert, &ca) == 1 ||
             PKCS12_parse(p12.get(), "", &key, &cert, &ca) == 1;
  }
  if (!pass.empty()) OPENSSL_cleanse(&pass[0], pass.size());
  PkeyPtr keyOwner(key);
  X509Ptr certOwner(cert);
  X509StackPtr caOwner(ca);
  if (!parsed) {
    return fail(failure, CVSSL_E_PASSPHRASE,
                c.hasPassphrase ? "The pass-phrase does not open the PKCS#12 file " + c.certFile
                                : "The PKCS#12 file " + c.certFile +
                                      " is protected and no pass-phrase was given");
  }
  if (!key || !cert) {
    return fail(failure, CVSSL_E_CREDENTIALS,
                "The PKCS#12 file " + c.certFile + " holds no key and certificate");
  }
  return useKeyAndCertificates(ctx, key, cert, ca, c.certFile, failure);
}

}  // namespace

bool readWholeFile(const std::string& path, Secret* bytes, int* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    *err = EINVAL;
  } else if (st.st_size > kMaxFileBytes) {
    *err = EFBIG;
  } else {
    std::vector<char> buf(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    ok = true;
    while (got < buf.size()) {
      ssize_t n = read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = errno;
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (ok && got == buf.size()) {  // grew while being read
      *err = EAGAIN;
      ok = false;
    }
    if (ok) bytes->assign(buf.data(), got);
    OPENSSL_cleanse(buf.data(), buf.size());
  }
  close(fd);
  return ok;
}

bool readCredentials(const Credentials& c, CredentialBytes* bytes, Failure* failure) {
  switch (c.kind) {
    case Credentials::Kind::kPemFile:
      if (!readSource(c.certFile, &bytes->cert, failure, "certificate file")) return false;
      break;
    case Credentials::Kind::kPkcs12:
      return readSource(c.certFile, &bytes->cert, failure, "PKCS#12 file");
    case Credentials::Kind::kPemText:
      bytes->cert = c.certPem;
      break;
    case Credentials::Kind::kNone:
      return fail(failure, CVSSL_E_CREDENTIALS, "No client certificate given");
  }
  bytes->separateKey = !c.keyFile.empty() || !c.keyPem.empty();
  if (!c.keyFile.empty()) return readSource(c.keyFile, &bytes->key, failure, "key file");
  if (!c.keyPem.empty()) bytes->key = c.keyPem;
  return true;
}

bool loadCredentials(SSL_CTX* ctx, const Credentials& c, const CredentialBytes& bytes,
                     Failure* failure) {
  switch (c.kind) {
    case Credentials::Kind::kPemFile:
    case Credentials::Kind::kPemText:
      return loadPem(ctx, c, bytes, failure);
    case Credentials::Kind::kPkcs12:
      return loadPkcs12(ctx, c, bytes, failure);
    case Credentials::Kind::kNone:
      break;
  }
  return fail(failure, CVSSL_E_CREDENTIALS, "No client certificate given");
}

X509StorePtr loadTrust(const Trust& trust, Failure* failure) {
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    fail(failure, CVSSL_E_OUT_OF_MEMORY, "Out of memory");
    return nullptr;
  }
  if (!trust.caFile.empty()) {
    int err = 0;
    Secret probe;
    if (!readWholeFile(trust.caFile, &probe, &err) && err != EFBIG) {
      fail(failure, CVSSL_E_TRUST,
           "Cannot read the CA file " + trust.caFile + ": " + std::strerror(err), err);
      return nullptr;
    }
    if (X509_STORE_load_file(store.get(), trust.caFile.c_str()) != 1) {
      fail(failure, CVSSL_E_TRUST, "The CA file " + trust.caFile + " holds no usable certificate");
      return nullptr;
    }
  }
  if (!trust.caPath.empty()) {
    struct stat st;
    int err = 0;
    if (stat(trust.caPath.c_str(), &st) != 0) {
      err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      err = ENOTDIR;
    }
    if (err != 0) {
      fail(failure, CVSSL_E_TRUST,
           "Cannot use the CA directory " + trust.caPath + ": " + std::strerror(err), err);
      return nullptr;
    }
    if (X509_STORE_load_path(store.get(), trust.caPath.c_str()) != 1) {
      fail(failure, CVSSL_E_TRUST, "Cannot use the CA directory " + trust.caPath);
      return nullptr;
    }
  }
  return store;
}

bool describeCredentials(const Credentials& credentials, cvssl_certificate_info* info,
                         Failure* failure) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(failure, CVSSL_E_LIBRARY, "The TLS library could not make a context");
  SSL_CTX_set_default_passwd_cb(ctx.get(), [](char*, int, int, void*) { return 0; });
  CredentialBytes bytes;
  if (!readCredentials(credentials, &bytes, failure) ||
      !loadCredentials(ctx.get(), credentials, bytes, failure)) {
    return false;
  }
  X509* cert = SSL_CTX_get0_certificate(ctx.get());
  if (cert == nullptr || !describeCertificate(cert, info)) {
    return fail(failure, CVSSL_E_INTERNAL, "Cannot describe the certificate");
  }
  return true;
}

}  // namespace cvssl_internal
