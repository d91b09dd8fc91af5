#include "context_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "credentials.h"
#include "session_store.h"
#include "ssl_handles.h"

namespace cvssl_internal {
namespace {

// At most this many contexts are kept; the least recently used one goes
// first. cvssl_set_max_contexts changes it.
std::atomic<size_t> maxContexts{64};

// A key file holds a key and a few certificates: a few kilobytes. Anything
// beyond this is not a key file and is not read into memory.
constexpr off_t kMaxKeyFileBytes = 1 << 20;

// Attempts at reading a key file that changes in place while it is read.
constexpr int kKeyFileReadAttempts = 3;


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

FileIdentity identityOf(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return FileIdentity{};
  return identityOf(st);
}

// The bytes of one version of a key file. They hold a private key, so the
// buffer is sized once (never moved by growing) and wiped before it is
// given back.
class KeyFileBytes {
 public:
  KeyFileBytes() = default;
  ~KeyFileBytes() { wipe(); }
  KeyFileBytes(const KeyFileBytes&) = delete;
  KeyFileBytes& operator=(const KeyFileBytes&) = delete;

  // Room for `capacity` bytes, none of them filled yet.
  void reserve(size_t capacity) {
    wipe();
    buffer_.reset(new unsigned char[capacity]);
    capacity_ = capacity;
    size_ = 0;
  }
  void wipe() {
    if (buffer_) OPENSSL_cleanse(buffer_.get(), capacity_);
  }

  unsigned char* data() { return buffer_.get(); }
  const unsigned char* data() const { return buffer_.get(); }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  void setSize(size_t size) { size_ = size; }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// A key file opened once. Its identity and its bytes both come from this
// one descriptor, so they always describe the same version of the file,
// whatever is renamed over the path meanwhile.
class KeyFile {
 public:
  // Non-blocking, so that a FIFO at the path cannot stall the caller (it is
  // refused below: only a regular file can be read again for a check).
  explicit KeyFile(const char* path)
      : fd_(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) identity_ = identityOf(st);
  }
  ~KeyFile() {
    if (fd_ >= 0) close(fd_);
  }
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;

  // False when the file could not be opened, or is no regular file.
  bool usable() const { return identity_.exists; }
  const FileIdentity& identity() const { return identity_; }

  // Reads the whole file into bytes. A file written in place while it is
  // read shows a new identity afterwards (size or modification time) and is
  // read again; identity() then names the version that was read. False for
  // a file over kMaxKeyFileBytes, a read error, or a file that kept
  // changing.
  bool read(KeyFileBytes& bytes) {
    for (int attempt = 0; attempt < kKeyFileReadAttempts; ++attempt) {
      struct stat st;
      if (fstat(fd_, &st) != 0 || st.st_size < 0 || st.st_size > kMaxKeyFileBytes) return false;
      identity_ = identityOf(st);
      // One byte more than the size: filling it means the file grew.
      bytes.reserve(static_cast<size_t>(st.st_size) + 1);
      if (!readFromStart(bytes)) return false;
      if (fstat(fd_, &st) != 0) return false;
      if (bytes.size() < bytes.capacity() && identityOf(st) == identity_) return true;
    }
    return false;
  }

 private:
  bool readFromStart(KeyFileBytes& bytes) {
    size_t got = 0;
    while (got < bytes.capacity()) {
      const ssize_t n = pread(fd_, bytes.data() + got, bytes.capacity() - got,
                              static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.setSize(got);
    return true;
  }

  int fd_;
  FileIdentity identity_;
};

// What a key file holds: the private key, the certificate that goes with
// it, and the certificates after that one, in file order.
struct KeyMaterial {
  PkeyPtr key;
  X509Ptr cert;
  std::vector<X509Ptr> extraCerts;
};

// No pass-phrase is ever supplied: an encrypted key fails to load at once
// instead of prompting on a terminal and stalling the caller.
int noPassphrase(char*, int, int, void*) { return 0; }

// Parses the PEM text of a key file: the first private key wherever it
// stands, the first certificate as the client's own, every later one as its
// chain. False when the key or the certificate is missing or unreadable, or
// a later certificate is damaged.
bool parseKeyFile(const KeyFileBytes& bytes, KeyMaterial& out) {
  if (bytes.size() == 0 || bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  const int size = static_cast<int>(bytes.size());
  // Two read-only views of the same bytes: the key and the certificates are
  // each looked for from the start, in whatever order the file has them.
  BioPtr keyView(BIO_new_mem_buf(bytes.data(), size));
  BioPtr certView(BIO_new_mem_buf(bytes.data(), size));
  if (!keyView || !certView) return false;
  out.key.reset(PEM_read_bio_PrivateKey(keyView.get(), nullptr, noPassphrase, nullptr));
  out.cert.reset(PEM_read_bio_X509(certView.get(), nullptr, noPassphrase, nullptr));
  if (!out.key || !out.cert) return false;

  ERR_set_mark();
  while (X509* extra = PEM_read_bio_X509(certView.get(), nullptr, noPassphrase, nullptr)) {
    out.extraCerts.emplace_back(extra);
  }
  // Running out of certificates is the normal end; anything else is a
  // damaged certificate block.
  const unsigned long err = ERR_peek_last_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    ERR_pop_to_mark();
    return true;
  }
  ERR_clear_last_mark();
  return false;
}

// Sets the key, the certificate and the chain of a key file on ctx. The
// chain sent is built once here, not at every handshake: from the file's
// extra certificates (in any order) and the trust store, up to but without
// the root, which the server must have anyway. A chain that cannot be
// completed here is no failure: the server may hold the rest, so whatever
// was found goes out.
bool useKeyMaterial(SSL_CTX* ctx, const KeyMaterial& material) {
  // A certificate that does not belong to the key would make OpenSSL drop
  // the key silently and go on without a client certificate; a key file
  // whose key and certificate are not a pair is a broken key file.
  if (SSL_CTX_use_PrivateKey(ctx, material.key.get()) != 1 ||
      SSL_CTX_use_certificate(ctx, material.cert.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return false;
  }
  // Only the built chain is sent; OpenSSL's own chain building at each
  // handshake would add the root.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  for (const X509Ptr& extra : material.extraCerts) {
    // Self-signed certificates are roots: never sent, even if building
    // below fails and the file's own list is what goes out.
    if ((X509_get_extension_flags(extra.get()) & EXFLAG_SS) != 0) continue;
    if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) return false;
  }
  ERR_set_mark();
  SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_UNTRUSTED | SSL_BUILD_CHAIN_FLAG_NO_ROOT |
                                    SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
  ERR_pop_to_mark();
  return true;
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

// A lookup that reads the default bundle file into its store the first time
// an issuer is asked of it (and never again), then answers from the store.
struct LazyBundle {
  std::once_flag loaded;
};

int lazyBundleNew(X509_LOOKUP* lookup) {
  auto* state = new (std::nothrow) LazyBundle;
  if (state == nullptr) return 0;
  X509_LOOKUP_set_method_data(lookup, state);
  return 1;
}

void lazyBundleFree(X509_LOOKUP* lookup) {
  delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
}

int lazyBundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                        X509_OBJECT* ret) {
  auto* state = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (state == nullptr || store == nullptr) return 0;
  std::call_once(state->loaded, [lookup] {
    ERR_set_mark();
    X509_load_cert_crl_file(lookup, X509_get_default_cert_file(), X509_FILETYPE_PEM);
    ERR_pop_to_mark();
  });
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  int ok = 0;
  if (found != nullptr && type == X509_LU_X509) {
    ok = X509_OBJECT_set1_X509(ret, X509_OBJECT_get0_X509(found));
  } else if (found != nullptr && type == X509_LU_CRL) {
    ok = X509_OBJECT_set1_X509_CRL(ret, X509_OBJECT_get0_X509_CRL(found));
  }
  X509_STORE_unlock(store);
  return ok;
}

X509_LOOKUP_METHOD* lazyBundleMethod() {
  // Made once and kept for the life of the process: stores refer to it.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("cvssl lazy bundle");
    if (m != nullptr && (X509_LOOKUP_meth_set_new_item(m, lazyBundleNew) != 1 ||
                         X509_LOOKUP_meth_set_free(m, lazyBundleFree) != 1 ||
                         X509_LOOKUP_meth_set_get_by_subject(m, lazyBundleBySubject) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

struct KeptContext {
  std::string keyFile;
  FileIdentity keyFileIdentity;
  SslCtxPtr ctx;
};

// A context of the second interface, under the key that describes what
// shaped it (see settingsKey).
struct KeptSettingsContext {
  std::string key;
  SslCtxPtr ctx;
};

void appendField(std::string& key, const void* data, size_t len) {
  key.append(reinterpret_cast<const char*>(&len), sizeof len);
  key.append(static_cast<const char*>(data), len);
}

void appendIdentity(std::string& key, const FileIdentity& id) {
  const long long fields[] = {id.exists ? 1 : 0,
                              static_cast<long long>(id.device),
                              static_cast<long long>(id.inode),
                              static_cast<long long>(id.size),
                              id.mtimeSec,
                              id.mtimeNsec};
  appendField(key, fields, sizeof fields);
}

// What makes one context of the second interface differ from another: the
// SHA-256 of the credentials' bytes and pass-phrase (so that no secret is
// kept in the key), the trust files with their identities, and the
// protocol floor.
bool settingsKey(const CallSettings& s, const CredentialBytes& bytes, std::string* key) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const int kind = static_cast<int>(s.credentials.kind);
  const unsigned char separate = bytes.separateKey ? 1 : 0;
  const unsigned char hasPass = s.credentials.hasPassphrase ? 1 : 0;
  const size_t lens[] = {bytes.cert.size(), bytes.key.size(), s.credentials.passphrase.size()};
  const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, &kind, sizeof kind) == 1 &&
                  EVP_DigestUpdate(md, &separate, 1) == 1 &&
                  EVP_DigestUpdate(md, &hasPass, 1) == 1 &&
                  EVP_DigestUpdate(md, lens, sizeof lens) == 1 &&
                  EVP_DigestUpdate(md, bytes.cert.data(), bytes.cert.size()) == 1 &&
                  EVP_DigestUpdate(md, bytes.key.data(), bytes.key.size()) == 1 &&
                  EVP_DigestUpdate(md, s.credentials.passphrase.data(),
                                   s.credentials.passphrase.size()) == 1 &&
                  EVP_DigestFinal_ex(md, digest, &digestLen) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return false;
  key->clear();
  appendField(*key, digest, digestLen);
  appendField(*key, s.trust.caFile.data(), s.trust.caFile.size());
  appendIdentity(*key, identityOf(s.trust.caFile));
  appendField(*key, s.trust.caPath.data(), s.trust.caPath.size());
  appendIdentity(*key, identityOf(s.trust.caPath));
  appendField(*key, &s.minTlsVersion, sizeof s.minTlsVersion);
  return true;
}

// A second reference to a kept context, owned by the caller.
SslCtxPtr upRef(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return SslCtxPtr(ctx);
}

class ContextCache {
 public:
  ClientContext acquire(const char* keyFile) {
    KeyFile file(keyFile);

    std::lock_guard<std::mutex> lock(mutex_);
    if (!refreshDefaultTrust()) return {ContextStatus::kNoContext, nullptr};
    // A kept context serves only the very version of the file that is open
    // here: the one its key and certificates were read from.
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
      if (it->keyFile != keyFile) continue;
      if (file.usable() && it->keyFileIdentity == file.identity()) {
        contexts_.splice(contexts_.begin(), contexts_, it);  // most recent first
        return {ContextStatus::kReady, upRef(it->ctx.get())};
      }
      contexts_.erase(it);
      break;
    }

    if (!file.usable()) return {ContextStatus::kKeyFileFailed, nullptr};
    SslCtxPtr ctx = newContext(store_.get(), TLS1_2_VERSION);
    if (!ctx) return {ContextStatus::kNoContext, nullptr};
    KeyMaterial material;
    {
      KeyFileBytes bytes;
      if (!file.read(bytes) || !parseKeyFile(bytes, material)) {
        return {ContextStatus::kKeyFileFailed, nullptr};
      }
    }
    if (!useKeyMaterial(ctx.get(), material)) return {ContextStatus::kKeyFileFailed, nullptr};
    while (!contexts_.empty() && contexts_.size() >= maxContexts.load()) contexts_.pop_back();
    SslCtxPtr handedOut = upRef(ctx.get());
    contexts_.push_front(KeptContext{keyFile, file.identity(), std::move(ctx)});
    return {ContextStatus::kReady, std::move(handedOut)};
  }

  ClientContext acquireFor(const CallSettings& settings, Failure* failure) {
    CredentialBytes bytes;
    if (!readCredentials(settings.credentials, &bytes, failure)) {
      return {ContextStatus::kKeyFileFailed, nullptr};
    }
    std::string key;
    if (!settingsKey(settings, bytes, &key)) return noContext(failure);

    std::lock_guard<std::mutex> lock(mutex_);
    X509_STORE* store = nullptr;
    X509StorePtr ownStore;
    if (settings.trust.isDefault()) {
      if (!refreshDefaultTrust()) return noContext(failure);
      store = store_.get();
    }
    for (auto it = settingsContexts_.begin(); it != settingsContexts_.end(); ++it) {
      if (it->key != key) continue;
      settingsContexts_.splice(settingsContexts_.begin(), settingsContexts_, it);
      return {ContextStatus::kReady, upRef(it->ctx.get())};
    }
    if (store == nullptr) {
      ownStore = loadTrust(settings.trust, failure);
      if (!ownStore) return {ContextStatus::kKeyFileFailed, nullptr};
      store = ownStore.get();
    }
    SslCtxPtr ctx = newContext(store, settings.minTlsVersion);
    if (!ctx) return noContext(failure);
    if (!loadCredentials(ctx.get(), settings.credentials, bytes, failure)) {
      return {ContextStatus::kKeyFileFailed, nullptr};
    }
    while (!settingsContexts_.empty() && settingsContexts_.size() >= maxContexts.load()) settingsContexts_.pop_back();
    SslCtxPtr handedOut = upRef(ctx.get());
    settingsContexts_.push_front(KeptSettingsContext{std::move(key), std::move(ctx)});
    return {ContextStatus::kReady, std::move(handedOut)};
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_.clear();
    settingsContexts_.clear();
    store_.reset();
  }

 private:
  // Makes sure store_ holds the default verify locations as they are now.
  // The trust files are looked at under the lock, just before a new store
  // would load them: an identity recorded is never newer than what the
  // store holds, so a change made meanwhile shows at the next call. Every
  // context built on an older store goes.
  bool refreshDefaultTrust() {
    TrustSources trust = TrustSources::current();
    if (!store_ || !(trust == trust_)) {
      contexts_.clear();
      settingsContexts_.clear();
      store_ = newTrustStore();
      trust_ = std::move(trust);
    }
    return store_ != nullptr;
  }

  static ClientContext noContext(Failure* failure) {
    failure->code = CVSSL_E_LIBRARY;
    failure->phase = CVSSL_PHASE_LOAD;
    failure->message = "The TLS library could not make a client context";
    failure->opensslErrors = drainOpenSslErrors();
    return {ContextStatus::kNoContext, nullptr};
  }

  // The default verify locations. Named by SSL_CERT_FILE, the file is
  // loaded at once, as OpenSSL does. Otherwise the system's bundle file is
  // large (Debian's holds every authority of the hashed directory again),
  // and parsing it whole made a process's first call cost 20 ms more: the
  // directory is searched first, certificate by certificate, and the file
  // is read only when the directory lacks an issuer. The same
  // certificates are trusted either way.
  static X509StorePtr newTrustStore() {
    X509StorePtr store(X509_STORE_new());
    if (!store) return store;
    if (std::getenv(X509_get_default_cert_file_env()) != nullptr) {
      if (X509_STORE_set_default_paths(store.get()) != 1) store.reset();
      return store;
    }
    X509_LOOKUP* dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    X509_LOOKUP_METHOD* lazy = lazyBundleMethod();
    X509_LOOKUP* file = lazy != nullptr ? X509_STORE_add_lookup(store.get(), lazy) : nullptr;
    if (dir == nullptr || file == nullptr) return nullptr;
    ERR_set_mark();
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    ERR_pop_to_mark();
    return store;
  }

  static SslCtxPtr newContext(X509_STORE* store, int minVersion) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    if (SSL_CTX_set_min_proto_version(ctx.get(), minVersion) != 1) return nullptr;
    // At least 112-bit security (no RSA or DH below 2048 bits, no SHA-1
    // signatures), whatever the system's OpenSSL configuration allows.
    if (SSL_CTX_get_security_level(ctx.get()) < 2) SSL_CTX_set_security_level(ctx.get(), 2);
    SSL_CTX_set1_cert_store(ctx.get(), store);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Sessions for resumption are kept by the exchange, per destination, in
    // a store that lives and dies with this context; OpenSSL's own cache
    // holds none.
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    if (!attachSessionStore(ctx.get())) return nullptr;
    return ctx;
  }

  std::mutex mutex_;
  TrustSources trust_;
  X509StorePtr store_;
  std::list<KeptContext> contexts_;  // most recently used first
  std::list<KeptSettingsContext> settingsContexts_;  // most recently used first
};

// The cache of one process. A child made by fork gets a cache of its own
// at its first call: the parent's mutex may have been held at fork time by
// a thread that does not exist in the child and so would never be
// unlocked, and the parent's contexts and trust store may be in the middle
// of a change by such a thread. The inherited cache is never touched again
// in the child: not locked, unlocked or freed, only kept reachable.
struct ProcessCache {
  ProcessCache(pid_t ownerPid, ProcessCache* inherited) : owner(ownerPid), parent(inherited) {}

  const pid_t owner;
  ProcessCache* const parent;
  ContextCache cache;
};

std::atomic<ProcessCache*> currentCache{nullptr};

ContextCache& cache() {
  const pid_t self = getpid();
  ProcessCache* seen = currentCache.load(std::memory_order_acquire);
  while (seen == nullptr || seen->owner != self) {
    // Made by this process on purpose: it lives as long as the process.
    auto* fresh = new ProcessCache(self, seen);
    if (currentCache.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return fresh->cache;
    }
    delete fresh;  // another thread of this process was first; seen is its cache
  }
  return seen->cache;
}

}  // namespace

ClientContext acquireClientContext(const char* certKeyFile) {
  if (certKeyFile == nullptr) return {ContextStatus::kKeyFileFailed, nullptr};
  return cache().acquire(certKeyFile);
}

ClientContext acquireClientContextFor(const CallSettings& settings, Failure* failure) {
  return cache().acquireFor(settings, failure);
}

void clearContextCache() { cache().clear(); }

void setMaxContexts(size_t count) { maxContexts.store(count); }

}  // namespace cvssl_internal
