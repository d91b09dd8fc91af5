#include "context_cache.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "credentials.h"
#include "expiry.h"
#include "key_log.h"
#include "process.h"
#include "revocation.h"
#include "session_store.h"
#include "tls_policy.h"
#include "trust_store.h"

namespace cvssl_internal {
namespace {

std::atomic<size_t> maxContexts{64};

// A load of credentials in flight, shared by the calls that want it.
struct Load {
  bool done = false;
  SslCtxPtr ctx;
  Failure failure;
};

// A kept context, or the failure of a load that would fail again for the
// same bytes. A context is kept under the digest of what it was built from
// (content key) and found by the identities of the files that led to it
// (aliases): a call whose files are unchanged finds it without reading
// them, and a copy of the same bytes elsewhere finds it after reading.
struct Entry {
  std::string contentKey;  // empty for a kept failure
  std::vector<std::string> aliases;
  SslCtxPtr ctx;
  Failure failure;
};

// Identities kept for one entry at most: a file rewritten now and then
// keeps its newest few.
constexpr size_t kMaxAliases = 4;

// A second reference to a kept context, owned by the caller.
SslCtxPtr upRef(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return SslCtxPtr(ctx);
}

bool libraryFailure(Failure* failure, const char* message) {
  failure->stepStatus = static_cast<int>(ERR_peek_last_error() & 0x7fffffffUL);
  return failure->set(CVSSL_E_LIBRARY, CVSSL_PHASE_LOAD, Step::kContext, message);
}

// Made in libctx: the process's default library context (null), or the
// private one of a key in a token, where the token's provider is.
SslCtxPtr newContext(OSSL_LIB_CTX* libctx, X509_STORE* store, int minVersion) {
  SslCtxPtr ctx(SSL_CTX_new_ex(libctx, nullptr, TLS_client_method()));
  if (!ctx) return ctx;
  if (SSL_CTX_set_min_proto_version(ctx.get(), minVersion) != 1) return nullptr;
  // At least 112-bit security (no RSA or DH below 2048 bits, no SHA-1
  // signatures), whatever the system's OpenSSL configuration allows.
  if (SSL_CTX_get_security_level(ctx.get()) < 2) SSL_CTX_set_security_level(ctx.get(), 2);
  SSL_CTX_set1_cert_store(ctx.get(), store);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Sessions for resumption are kept by the exchange, per destination, in a
  // store that lives and dies with this context; OpenSSL's own cache is
  // off. With it on, OpenSSL would mark a TLS 1.3 session as spent once one
  // connection resumed it, and a batch that offers the kept session on many
  // connections at once would fall back to full handshakes. Offering a
  // ticket more than once replays nothing: no early data is ever sent.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (!attachSessionStore(ctx.get())) return nullptr;
  installKeyLogCallback(ctx.get());
  return ctx;
}

// A failure that the same bytes would give again: worth keeping. Failures
// of the system (a read error) are not.
bool worthKeeping(const Failure& failure) {
  return failure.sysErrno == 0 &&
         (failure.code == CVSSL_E_CREDENTIALS || failure.code == CVSSL_E_PASSPHRASE);
}

class ContextCache {
 public:
  SslCtxPtr acquire(const CallSettings& settings, const Deadline& deadline, Failure* failure) {
    CredentialSource source;
    if (!source.open(settings.credentials, failure)) return nullptr;
    std::string idKey;
    if (!source.appendKey(&idKey)) {
      libraryFailure(failure, "The TLS library could not make a client context");
      return nullptr;
    }
    // Trust and version, which both keys end with.
    std::string shape;
    appendTrustKey(&shape, settings.trust);
    appendField(&shape, &settings.minTlsVersion, sizeof settings.minTlsVersion);
    appendTlsPolicyKey(&shape, settings);
    appendRevocationKey(&shape, settings);

    std::unique_lock<std::mutex> lock(mutex_);
    X509StorePtr store;
    if (settings.trust.isDefault()) {
      if (!refreshDefaultTrust()) {
        libraryFailure(failure, "The TLS library could not make a client context");
        return nullptr;
      }
      X509_STORE_up_ref(store_.get());
      store.reset(store_.get());
      appendField(&shape, &trustGeneration_, sizeof trustGeneration_);
    }
    idKey += shape;
    if (Entry* kept = findAlias(idKey)) return handOut(*kept, failure);

    std::shared_ptr<Load> load;
    auto inFlight = loading_.find(idKey);
    if (inFlight != loading_.end()) {
      load = inFlight->second;
      if (!waitFor(lock, *load, deadline)) return timedOut(failure);
    } else {
      load = std::make_shared<Load>();
      loading_.emplace(idKey, load);
      try {
        loadOutside(lock, settings, source, std::move(store), shape, idKey, load.get());
      } catch (...) {
        // Out of memory, most likely: the load ends for its waiters too,
        // as a failure of its own, and a later call loads again.
        if (!lock.owns_lock()) lock.lock();
        load->ctx.reset();
        load->failure = Failure();
        load->failure.code = CVSSL_E_OUT_OF_MEMORY;
        load->failure.phase = CVSSL_PHASE_CREDENTIALS;
        load->failure.step = Step::kOutOfMemory;
        finish(idKey, load.get());
        throw;
      }
      finish(idKey, load.get());
    }
    if (!load->ctx) {
      *failure = load->failure;
      return nullptr;
    }
    if (deadline.expired()) return timedOut(failure);
    return upRef(load->ctx.get());
  }

 private:
  // Reads the credentials and builds their context with the lock let go,
  // unless a context of the same bytes is kept; keeps the outcome. Returns
  // with the lock held.
  void loadOutside(std::unique_lock<std::mutex>& lock, const CallSettings& settings,
                   CredentialSource& source, X509StorePtr store, const std::string& shape,
                   const std::string& idKey, Load* load) {
    lock.unlock();
    CredentialBytes bytes;
    std::string contentKey;
    const bool read = source.read(&bytes, &load->failure);
    if (read && !source.appendContentKey(bytes, &contentKey)) {
      lock.lock();
      libraryFailure(&load->failure, "The TLS library could not make a client context");
      return;
    }
    contentKey += shape;
    lock.lock();
    if (!read) return;
    if (Entry* same = findContent(contentKey)) {
      addAlias(*same, idKey);
      load->ctx = upRef(same->ctx.get());
      return;
    }
    lock.unlock();
    SslCtxPtr ctx = build(settings, source, bytes, std::move(store), &load->failure);
    lock.lock();
    load->ctx = std::move(ctx);
    if (!load->ctx && !worthKeeping(load->failure)) return;
    const size_t most = maxContexts.load();
    while (!entries_.empty() && entries_.size() >= most) entries_.pop_back();
    entries_.push_front(Entry{load->ctx ? contentKey : std::string(), {idKey},
                              load->ctx ? upRef(load->ctx.get()) : nullptr, load->failure});
  }

  // Ends a load for its waiters; the lock is held.
  void finish(const std::string& idKey, Load* load) {
    load->done = true;
    loading_.erase(idKey);
    loaded_.notify_all();
  }

  Entry* findAlias(const std::string& idKey) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      for (const std::string& alias : it->aliases) {
        if (alias != idKey) continue;
        entries_.splice(entries_.begin(), entries_, it);  // most recent first
        return &entries_.front();
      }
    }
    return nullptr;
  }

  Entry* findContent(const std::string& contentKey) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->ctx && it->contentKey == contentKey) {
        entries_.splice(entries_.begin(), entries_, it);
        return &entries_.front();
      }
    }
    return nullptr;
  }

  static void addAlias(Entry& entry, const std::string& idKey) {
    if (entry.aliases.size() >= kMaxAliases) entry.aliases.erase(entry.aliases.begin());
    entry.aliases.push_back(idKey);
  }

  static SslCtxPtr handOut(const Entry& entry, Failure* failure) {
    if (entry.ctx) return upRef(entry.ctx.get());
    *failure = entry.failure;
    return nullptr;
  }

  bool waitFor(std::unique_lock<std::mutex>& lock, const Load& load, const Deadline& deadline) {
    if (deadline.unlimited()) {
      loaded_.wait(lock, [&] { return load.done; });
      return true;
    }
    return loaded_.wait_until(lock, deadline.end(), [&] { return load.done; });
  }

  static SslCtxPtr timedOut(Failure* failure) {
    *failure = Failure();
    failure->set(CVSSL_E_TIMEOUT, CVSSL_PHASE_CREDENTIALS, Step::kCredentials,
                 "Loading the client credentials took longer than the time limit");
    return nullptr;
  }

  // Builds a context: trust, versions, groups and ciphers, revocation checks,
  // key and chain.
  static SslCtxPtr build(const CallSettings& settings, const CredentialSource& source,
                         const CredentialBytes& bytes, X509StorePtr store, Failure* failure) {
    if (!store) {
      store = loadTrust(settings.trust, failure);
      if (!store) return nullptr;
    }
    SslCtxPtr ctx = newContext(source.libraryContext(), store.get(), settings.minTlsVersion);
    if (!ctx) {
      libraryFailure(failure, "The TLS library could not make a client context");
      return nullptr;
    }
    if (!applyTlsPolicy(ctx.get(), settings, failure)) return nullptr;
    if (!applyRevocation(ctx.get(), settings, failure)) return nullptr;
    if (!source.load(ctx.get(), bytes, failure)) return nullptr;
    // Our certificates' dates, read once here for the warnings of every
    // call that uses this context.
    if (!rememberOwnCertificates(ctx.get())) {
      libraryFailure(failure, "The TLS library could not make a client context");
      return nullptr;
    }
    return ctx;
  }

  // Makes sure store_ holds the default verify locations as they are now.
  // The trust files are looked at under the lock, just before a new store
  // would load them: an identity recorded is never newer than what the
  // store holds, so a change made meanwhile shows at the next call. The
  // contexts built on an older store are no longer found (the generation is
  // part of their key) and are dropped.
  bool refreshDefaultTrust() {
    TrustSources trust = TrustSources::current();
    if (!store_ || !(trust == trust_)) {
      store_ = newDefaultTrustStore();
      trust_ = std::move(trust);
      ++trustGeneration_;
      entries_.clear();
    }
    return store_ != nullptr;
  }

  std::mutex mutex_;
  std::condition_variable loaded_;
  TrustSources trust_;
  X509StorePtr store_;
  unsigned long trustGeneration_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::map<std::string, std::shared_ptr<Load>> loading_;
};

// The cache of one process (see PerProcess): a child made by fork starts
// with contexts of its own.
PerProcess<ContextCache> processCache;

}  // namespace

SslCtxPtr acquireClientContext(const CallSettings& settings, const Deadline& deadline,
                               Failure* failure) {
  return processCache.get().acquire(settings, deadline, failure);
}

void setMaxContexts(size_t count) { maxContexts.store(count < 1 ? 1 : count); }

}  // namespace cvssl_internal
