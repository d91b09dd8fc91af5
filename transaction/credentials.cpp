#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "key_store.h"
#include "options_internal.h"
#include "pkcs12_reader.h"

namespace cvssl_internal {
namespace {

// A credentials file holds a key and a few certificates: a few kilobytes.
// Anything beyond this is not one and is not read into memory.
constexpr off_t kMaxFileBytes = 1 << 20;

// Attempts at reading a file that changes in place while it is read.
constexpr int kReadAttempts = 3;

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  return id;
}

bool fail(Failure* failure, int code, std::string message, int sysErrno = 0) {
  return failure->set(code, CVSSL_PHASE_CREDENTIALS, Step::kCredentials, std::move(message),
                      sysErrno);
}

// What the pass-phrase callback was given and whether it was asked: an
// encrypted key asks for it, a plain one never does.
struct PassphraseState {
  const Credentials* credentials;
  bool asked = false;
};

// Hands OpenSSL the pass-phrase, every byte of it, or none: the key then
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
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool isPemText(const std::string& path) { return path.find("-----BEGIN") != std::string::npos; }

std::string describeSource(const Credentials& c) {
  return c.kind == Credentials::Kind::kPemText ? "the PEM text given" : c.certFile;
}

std::string describeKeySource(const Credentials& c) {
  if (!c.keyFile.empty()) return c.keyFile;
  if (!c.keyPem.empty()) return "the key text given";
  return describeSource(c);
}

}  // namespace

// Only the chain built here is sent (OpenSSL's own building at each
// handshake would add the root): the further certificates, completed from
// the trust store where it can be, without the root, which the server has
// anyway. A chain that cannot be completed is no failure: the server may
// hold the rest.
bool useKeyAndCertificates(SSL_CTX* ctx, EVP_PKEY* key, X509* leaf, STACK_OF(X509)* chain,
                           const std::string& source, Failure* failure) {
  // A certificate that does not belong to the key would make OpenSSL drop
  // the key silently and go on without a client certificate.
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

namespace {

// The certificates after the first, in text order. Running out of them is
// the normal end; any other error is a damaged certificate, which makes the
// credentials unusable rather than silently shorter.
bool readChain(BIO* bio, STACK_OF(X509)* chain, const std::string& source, Failure* failure) {
  ERR_set_mark();
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (sk_X509_push(chain, extra) == 0) {
      X509_free(extra);
      ERR_pop_to_mark();
      return fail(failure, CVSSL_E_OUT_OF_MEMORY, "Out of memory");
    }
  }
  const unsigned long err = ERR_peek_last_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    ERR_pop_to_mark();
    return true;
  }
  ERR_clear_last_mark();
  return fail(failure, CVSSL_E_CREDENTIALS,
              "A damaged certificate follows the client certificate in " + source);
}

// Why bytes that should be PEM gave no key or no certificate, as the end
// of a sentence: the form the file really has, and what to do about it.
std::string formOf(const Secret& bytes, bool wantedKey) {
  const std::string text(bytes.data(), bytes.size());
  if (!bytes.empty() && static_cast<unsigned char>(bytes.data()[0]) == 0x30) {
    ERR_set_mark();
    BioPtr bio = memoryBio(bytes);
    Pkcs12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    ERR_pop_to_mark();
    if (p12) {
      return ": it is a PKCS#12 file, not PEM (give it as a PKCS#12 file, or convert it: "
             "openssl pkcs12 -in FILE -out client.pem -nodes)";
    }
    return ": it is binary (DER), not PEM (convert it with openssl x509 -inform DER or "
           "openssl pkey -inform DER)";
  }
  const bool hasCert = text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
  const bool hasKey = text.find("PRIVATE KEY-----") != std::string::npos;
  if (wantedKey && hasCert) {
    return ": it holds certificates only (put the key into the same file, after or before "
           "them, or give it separately)";
  }
  if (!wantedKey && hasKey) {
    return ": it holds a private key only (put the certificate into the same file: "
           "cat client.crt client.key > client.pem)";
  }
  if (text.find("-----BEGIN") == std::string::npos) return ": it holds no PEM text";
  return "";
}

// PEM: the first private key wherever it stands (in the key's own file or
// text when there is one), the first certificate as ours, every later one
// as its chain.
bool loadPem(SSL_CTX* ctx, const Credentials& c, const Secret& certBytes,
             const Secret& keyBytes, Failure* failure) {
  const std::string source = describeSource(c);
  const std::string keySource = describeKeySource(c);
  const bool separateKey = !c.keyFile.empty() || !c.keyPem.empty();
  BioPtr keyBio = memoryBio(separateKey ? keyBytes : certBytes);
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
    return fail(failure, CVSSL_E_CREDENTIALS,
                "No private key found in " + keySource +
                    formOf(separateKey ? keyBytes : certBytes, true));
  }
  BioPtr certBio = memoryBio(certBytes);
  X509Ptr leaf(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) {
    return fail(failure, CVSSL_E_CREDENTIALS,
                "No certificate found in " + source + formOf(certBytes, false));
  }
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return fail(failure, CVSSL_E_OUT_OF_MEMORY, "Out of memory");
  if (!readChain(certBio.get(), chain.get(), source, failure)) return false;
  return useKeyAndCertificates(ctx, key.get(), leaf.get(), chain.get(), source, failure);
}

bool loadPkcs12(SSL_CTX* ctx, const Credentials& c, const Secret& bytes, bool* legacy,
                Failure* failure) {
  Pkcs12Contents contents;
  if (!readPkcs12(c, bytes, &contents, failure)) return false;
  if (legacy != nullptr) *legacy = contents.legacy;
  return useKeyAndCertificates(ctx, contents.key.get(), contents.cert.get(),
                               contents.chain.get(), c.certFile, failure);
}

bool openSource(SourceFile* file, const std::string& path, const char* what, Failure* failure) {
  if (file->open(path)) return true;
  if (isPemText(path)) {
    return fail(failure, CVSSL_E_CREDENTIALS,
                std::string("A PEM text was given where the path of the ") + what +
                    " was expected",
                file->error());
  }
  return fail(failure, CVSSL_E_CREDENTIALS,
              std::string("Cannot read the ") + what + " " + path + ": " +
                  std::strerror(file->error()),
              file->error());
}

bool readSource(SourceFile* file, Secret* bytes, const std::string& path, const char* what,
                Failure* failure) {
  if (file->read(bytes)) return true;
  return fail(failure, CVSSL_E_CREDENTIALS,
              std::string("Cannot read the ") + what + " " + path + ": " +
                  std::strerror(file->error()),
              file->error());
}

bool appendDigest(std::string* key, const Secret& bytes) {
  // Nothing given: no digest to make on every call (an empty field differs
  // from the digest of any text).
  if (bytes.empty()) {
    appendField(key, "", 0);
    return true;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  appendField(key, digest, len);
  OPENSSL_cleanse(digest, sizeof digest);
  return true;
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& o) const {
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
}

FileIdentity identityOf(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return FileIdentity{};
  return identityOf(st);
}

// Non-blocking, so that a FIFO at the path cannot stall the caller (it is
// refused: only a regular file can be read again for a check).
bool SourceFile::open(const std::string& path) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!fd_.valid() || fstat(fd_.get(), &st) != 0) {
    error_ = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error_ = EINVAL;
  } else if (st.st_size > kMaxFileBytes) {
    error_ = EFBIG;
  } else {
    identity_ = identityOf(st);
    return true;
  }
  fd_.reset();
  return false;
}

bool SourceFile::read(Secret* bytes) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) {
      error_ = errno;
      return false;
    }
    if (st.st_size < 0 || st.st_size > kMaxFileBytes) {
      error_ = EFBIG;
      return false;
    }
    identity_ = identityOf(st);
    // One byte more than the size: filling it means the file grew.
    const size_t capacity = static_cast<size_t>(st.st_size) + 1;
    std::unique_ptr<char[]> buf(new char[capacity]);
    size_t got = 0;
    while (got < capacity) {
      const ssize_t n = pread(fd_.get(), buf.get() + got, capacity - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) error_ = errno;
        break;
      }
      got += static_cast<size_t>(n);
    }
    const bool readAll = error_ == 0 && got < capacity;
    if (readAll && fstat(fd_.get(), &st) == 0 && identityOf(st) == identity_) {
      bytes->assign(buf.get(), got);
      OPENSSL_cleanse(buf.get(), capacity);
      return true;
    }
    OPENSSL_cleanse(buf.get(), capacity);
    if (error_ != 0) return false;
  }
  error_ = EAGAIN;  // kept changing
  return false;
}

bool CredentialSource::open(const Credentials& c, Failure* failure) {
  credentials_ = &c;
  switch (c.kind) {
    case Credentials::Kind::kPemFile:
      if (!openSource(&certFile_, c.certFile, "certificate file", failure)) return false;
      break;
    case Credentials::Kind::kPkcs12:
      return openSource(&certFile_, c.certFile, "PKCS#12 file", failure);
    case Credentials::Kind::kPemText:
      break;
    case Credentials::Kind::kKeyUri:
      // The certificate's file, when it is one: the rest is in stores.
      if (!c.certFile.empty() && !openSource(&certFile_, c.certFile, "certificate file", failure)) {
        return false;
      }
      return libraryContextFor(c, &libctx_, failure);
    case Credentials::Kind::kNone:
      return fail(failure, CVSSL_E_CREDENTIALS, "No client certificate given");
  }
  return c.keyFile.empty() || openSource(&keyFile_, c.keyFile, "key file", failure);
}

bool CredentialSource::appendKey(std::string* key) const {
  const Credentials& c = *credentials_;
  const int kind = static_cast<int>(c.kind);
  appendField(key, &kind, sizeof kind);
  appendField(key, c.certFile.data(), c.certFile.size());
  appendIdentity(key, certFile_.identity());
  appendField(key, c.keyFile.data(), c.keyFile.size());
  appendIdentity(key, keyFile_.identity());
  const char hasPass = c.hasPassphrase ? 1 : 0;
  appendField(key, &hasPass, 1);
  if (c.kind == Credentials::Kind::kKeyUri) appendUriKey(key);
  return appendDigest(key, c.certPem) && appendDigest(key, c.keyPem) &&
         appendDigest(key, c.passphrase) &&
         (c.kind != Credentials::Kind::kKeyUri || appendDigest(key, c.pin));
}

// The URIs, the configuration file and its identity, and whether a PIN was
// given (its digest follows with the others).
void CredentialSource::appendUriKey(std::string* key) const {
  const Credentials& c = *credentials_;
  appendField(key, c.keyUri.data(), c.keyUri.size());
  appendField(key, c.certUri.data(), c.certUri.size());
  appendField(key, c.opensslConf.data(), c.opensslConf.size());
  appendIdentity(key, identityOf(c.opensslConf));
  appendField(key, &libctx_, sizeof libctx_);
  const char hasPin = c.hasPin ? 1 : 0;
  appendField(key, &hasPin, 1);
}

bool CredentialSource::read(CredentialBytes* bytes, Failure* failure) {
  const Credentials& c = *credentials_;
  if (c.kind == Credentials::Kind::kPemText) {
    bytes->cert = c.certPem;
  } else if (c.kind == Credentials::Kind::kKeyUri && c.certFile.empty()) {
    // Nothing to read: key and certificate are in stores.
  } else if (!readSource(&certFile_, &bytes->cert, c.certFile,
                         c.kind == Credentials::Kind::kPkcs12 ? "PKCS#12 file"
                                                              : "certificate file",
                         failure)) {
    return false;
  }
  if (!c.keyPem.empty()) {
    bytes->key = c.keyPem;
  } else if (!c.keyFile.empty() &&
             !readSource(&keyFile_, &bytes->key, c.keyFile, "key file", failure)) {
    return false;
  }
  return true;
}

bool CredentialSource::appendContentKey(const CredentialBytes& bytes, std::string* key) const {
  const Credentials& c = *credentials_;
  const int kind = c.kind == Credentials::Kind::kPkcs12 ? 1 : 0;
  const char separate = !c.keyFile.empty() || !c.keyPem.empty() ? 1 : 0;
  const char hasPass = c.hasPassphrase ? 1 : 0;
  appendField(key, &kind, sizeof kind);
  appendField(key, &separate, 1);
  appendField(key, &hasPass, 1);
  if (c.kind == Credentials::Kind::kKeyUri) appendUriKey(key);
  return appendDigest(key, bytes.cert) && appendDigest(key, bytes.key) &&
         appendDigest(key, c.passphrase) &&
         (c.kind != Credentials::Kind::kKeyUri || appendDigest(key, c.pin));
}

bool CredentialSource::load(SSL_CTX* ctx, const CredentialBytes& bytes, Failure* failure,
                            bool* legacyPkcs12) const {
  const Credentials& c = *credentials_;
  if (legacyPkcs12 != nullptr) *legacyPkcs12 = false;
  if (c.kind == Credentials::Kind::kKeyUri) return loadByUri(ctx, libctx_, c, bytes.cert, failure);
  if (c.kind == Credentials::Kind::kPkcs12) {
    return loadPkcs12(ctx, c, bytes.cert, legacyPkcs12, failure);
  }
  return loadPem(ctx, c, bytes.cert, bytes.key, failure);
}

bool readWholeFile(const std::string& path, Secret* bytes, int* err) {
  SourceFile file;
  if (file.open(path) && file.read(bytes)) return true;
  *err = file.error();
  return false;
}

void appendField(std::string* key, const void* data, size_t len) {
  key->append(reinterpret_cast<const char*>(&len), sizeof len);
  key->append(static_cast<const char*>(data), len);
}

void appendIdentity(std::string* key, const FileIdentity& id) {
  const long long fields[] = {id.exists ? 1 : 0,
                              static_cast<long long>(id.device),
                              static_cast<long long>(id.inode),
                              static_cast<long long>(id.size),
                              id.mtimeSec,
                              id.mtimeNsec};
  appendField(key, fields, sizeof fields);
}

bool describeCredentials(const Credentials& credentials, cvssl_certificate_info* info,
                         Failure* failure) {
  CredentialSource source;
  CredentialBytes bytes;
  bool legacy = false;
  if (!source.open(credentials, failure) || !source.read(&bytes, failure)) return false;
  SslCtxPtr ctx(SSL_CTX_new_ex(source.libraryContext(), nullptr, TLS_client_method()));
  if (!ctx) return fail(failure, CVSSL_E_LIBRARY, "The TLS library could not make a context");
  if (!source.load(ctx.get(), bytes, failure, &legacy)) return false;
  X509* cert = SSL_CTX_get0_certificate(ctx.get());
  if (cert == nullptr || !describeCertificate(cert, info, legacy)) {
    return fail(failure, CVSSL_E_INTERNAL, "Cannot describe the certificate");
  }
  return true;
}

}  // namespace cvssl_internal
