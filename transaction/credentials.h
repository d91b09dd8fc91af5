// Our key and certificates, in every form the interfaces accept: PEM files
// and texts, a separate key file, PKCS#12, encrypted keys with a
// pass-phrase. Nothing ever prompts for a pass-phrase. Internal.
#ifndef CVSSL_CREDENTIALS_H
#define CVSSL_CREDENTIALS_H

#include <sys/types.h>

#include <string>

#include <openssl/ssl.h>

#include "call_settings.h"
#include "failure.h"
#include "net.h"
#include "secret.h"
#include "ssl_handles.h"

namespace cvssl_internal {

// What tells one version of a file from another without reading it.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeSec = 0;
  long long mtimeNsec = 0;

  bool operator==(const FileIdentity& o) const;
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// The identity of the file or directory at path now (exists false when
// there is none).
FileIdentity identityOf(const std::string& path);

// A credentials file opened once. Its identity and its bytes both come from
// this one descriptor, so they always describe the same version of the
// file, whatever is renamed over the path meanwhile. Only a regular file of
// at most 1 MiB is usable.
class SourceFile {
 public:
  SourceFile() = default;
  SourceFile(SourceFile&&) = default;
  SourceFile& operator=(SourceFile&&) = default;

  // False, with errno's value in error(), when the file cannot be used.
  bool open(const std::string& path);
  const FileIdentity& identity() const { return identity_; }
  int error() const { return error_; }

  // Reads the whole file. A file written in place while it is read shows a
  // new identity afterwards and is read again; identity() then names the
  // version read. False (error() set) for a read error or a file that
  // keeps changing.
  bool read(Secret* bytes);

 private:
  UniqueFd fd_;
  FileIdentity identity_;
  int error_ = 0;
};

// The bytes of the credentials: of their files as read, or of their texts.
struct CredentialBytes {
  Secret cert;  // certificate(s), the key too unless separately given; or PKCS#12
  Secret key;   // the key given separately
};

// The credentials of a call with their files opened: what a kept context
// is looked up by (identities of files, digests of texts) and, when no
// context is kept for those, built from.
class CredentialSource {
 public:
  // Opens the files that credentials name. False with failure filled
  // (CVSSL_E_CREDENTIALS, phase credentials, the system error).
  bool open(const Credentials& credentials, Failure* failure);

  // Appends what tells these credentials from others without reading them
  // to key: their form, the paths and identities of their files, SHA-256
  // digests of their texts and of the pass-phrase (no secret itself goes
  // into a key).
  bool appendKey(std::string* key) const;

  // Reads the files (texts are copied). False with failure filled.
  bool read(CredentialBytes* bytes, Failure* failure);

  // Appends what tells the credentials' bytes from others to key: their
  // form and the digests of the bytes and of the pass-phrase. Two files
  // with the same bytes give the same key.
  bool appendContentKey(const CredentialBytes& bytes, std::string* key) const;

  // Loads key, certificate and chain from bytes into ctx. False with
  // failure filled (CVSSL_E_CREDENTIALS or CVSSL_E_PASSPHRASE). When given,
  // *legacyPkcs12 tells whether they came from a PKCS#12 file in legacy
  // algorithms.
  bool load(SSL_CTX* ctx, const CredentialBytes& bytes, Failure* failure,
            bool* legacyPkcs12 = nullptr) const;

  // The library context that the context for these credentials must be
  // made in (SSL_CTX_new_ex): null for the process's default one, a private
  // one for a key in a token opened with an OpenSSL configuration of its
  // own (see key_store.h). Known once open() succeeded.
  OSSL_LIB_CTX* libraryContext() const { return libctx_; }

 private:
  void appendUriKey(std::string* key) const;

  const Credentials* credentials_ = nullptr;
  SourceFile certFile_;
  SourceFile keyFile_;
  OSSL_LIB_CTX* libctx_ = nullptr;
};

// Our key, certificate and the chain after it (without a root) into ctx;
// the key must be the certificate's. source names them in messages. False
// with failure filled.
bool useKeyAndCertificates(SSL_CTX* ctx, EVP_PKEY* key, X509* leaf, STACK_OF(X509)* chain,
                           const std::string& source, Failure* failure);

// Reads a whole file (at most 1 MiB) into bytes. False with errno's value
// in *err (EFBIG for a file too large, EINVAL for no regular file).
bool readWholeFile(const std::string& path, Secret* bytes, int* err);

// Appends a length and the bytes, so that no two sequences of fields make
// the same key.
void appendField(std::string* key, const void* data, size_t len);
void appendIdentity(std::string* key, const FileIdentity& id);

// The certificate of the credentials, loaded as for an exchange.
bool describeCredentials(const Credentials& credentials, cvssl_certificate_info* info,
                         Failure* failure);

}  // namespace cvssl_internal

#endif
