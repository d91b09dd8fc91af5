#include "context_cache.h"

#include <sys/stat.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "ssl_handles.h"

namespace cvssl_internal {
namespace {

// At most this many key files keep a context; the least recently used one
// goes first.
constexpr size_t kMaxContexts = 8;

// What tells one version of a file from another without reading it.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeSec = 0;
  long long mtimeNsec = 0;

  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && device == o.device && inode == o.inode &&
           size == o.size && mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

FileIdentity identityOf(const std::string& path) {
  FileIdentity id;
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  return id;
}

// The default verify locations as OpenSSL resolves them: the environment
// variables when set, the built-in paths otherwise; and the identity of each
// file and directory behind them. Equal values mean an equal trust store.
struct TrustSources {
  std::string certFile;
  std::string certDirs;
  std::vector<FileIdentity> identities;

  static TrustSources current() {
    TrustSources t;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    t.certFile = file != nullptr ? file : X509_get_default_cert_file();
    t.certDirs = dirs != nullptr ? dirs : X509_get_default_cert_dir();
    t.identities.push_back(identityOf(t.certFile));
    size_t start = 0;
    for (;;) {
      size_t colon = t.certDirs.find(':', start);
      t.identities.push_back(identityOf(t.certDirs.substr(start, colon - start)));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return t;
  }

  bool operator==(const TrustSources& o) const {
    return certFile == o.certFile && certDirs == o.certDirs &&
           identities == o.identities;
  }
};

struct KeptContext {
  std::string keyFile;
  FileIdentity keyFileIdentity;
  SslCtxPtr ctx;
};

// A second reference to a kept context, owned by the caller.
SslCtxPtr upRef(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return SslCtxPtr(ctx);
}

// No pass-phrase is ever supplied: an encrypted key fails to load at once
// instead of prompting on a terminal and stalling the caller.
int noPassphrase(char*, int, int, void*) { return 0; }

class ContextCache {
 public:
  ClientContext acquire(const char* keyFile) {
    TrustSources trust = TrustSources::current();
    FileIdentity keyId = identityOf(keyFile);

    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_ || !(trust == trust_)) {
      contexts_.clear();
      store_ = newTrustStore();
      trust_ = std::move(trust);
      if (!store_) return {ContextStatus::kNoContext, nullptr};
    }
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
      if (it->keyFile != keyFile) continue;
      if (keyId.exists && it->keyFileIdentity == keyId) {
        contexts_.splice(contexts_.begin(), contexts_, it);  // most recent first
        return {ContextStatus::kReady, upRef(it->ctx.get())};
      }
      contexts_.erase(it);
      break;
    }

    SslCtxPtr ctx = newContext();
    if (!ctx) return {ContextStatus::kNoContext, nullptr};
    // A certificate that does not belong to the key would make OpenSSL drop
    // the key silently and go on without a client certificate; a key file
    // whose key and certificate are not a pair is a broken key file.
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_certificate_file(ctx.get(), keyFile, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return {ContextStatus::kKeyFileFailed, nullptr};
    }
    if (contexts_.size() >= kMaxContexts) contexts_.pop_back();
    SslCtxPtr handedOut = upRef(ctx.get());
    contexts_.push_front(KeptContext{keyFile, keyId, std::move(ctx)});
    return {ContextStatus::kReady, std::move(handedOut)};
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_.clear();
    store_.reset();
  }

 private:
  static X509StorePtr newTrustStore() {
    X509StorePtr store(X509_STORE_new());
    if (store && X509_STORE_set_default_paths(store.get()) != 1) store.reset();
    return store;
  }

  SslCtxPtr newContext() const {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return nullptr;
    // At least 112-bit security (no RSA or DH below 2048 bits, no SHA-1
    // signatures), whatever the system's OpenSSL configuration allows.
    if (SSL_CTX_get_security_level(ctx.get()) < 2) SSL_CTX_set_security_level(ctx.get(), 2);
    SSL_CTX_set1_cert_store(ctx.get(), store_.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Every call is a full handshake: no session or ticket is kept.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
    return ctx;
  }

  std::mutex mutex_;
  TrustSources trust_;
  X509StorePtr store_;
  std::list<KeptContext> contexts_;  // most recently used first
};

ContextCache& cache() {
  static ContextCache instance;
  return instance;
}

}  // namespace

ClientContext acquireClientContext(const char* certKeyFile) {
  if (certKeyFile == nullptr) return {ContextStatus::kKeyFileFailed, nullptr};
  return cache().acquire(certKeyFile);
}

void clearContextCache() { cache().clear(); }

}  // namespace cvssl_internal
