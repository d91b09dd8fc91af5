#include "trust_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace cvssl_internal {
namespace {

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
  // OpenSSL takes its own reference to what a lookup puts in ret and never
  // frees ret itself (its own lookups copy the pointer in): ret must not
  // hold one, or the certificate outlives its store.
  int ok = 0;
  if (found != nullptr && type == X509_LU_X509) {
    X509* cert = X509_OBJECT_get0_X509(found);
    ok = X509_OBJECT_set1_X509(ret, cert);
    if (ok == 1) X509_free(cert);
  } else if (found != nullptr && type == X509_LU_CRL) {
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(found);
    ok = X509_OBJECT_set1_X509_CRL(ret, crl);
    if (ok == 1) X509_CRL_free(crl);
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

}  // namespace

TrustSources TrustSources::current() {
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

bool TrustSources::operator==(const TrustSources& o) const {
  return certFile == o.certFile && certDirs == o.certDirs && identities == o.identities;
}

// The system's bundle file is large (Debian's holds every authority of the
// hashed directory again), and parsing it whole made a process's first call
// cost 20 ms more: the directory is searched first, certificate by
// certificate, and the file is read only when the directory lacks an
// issuer. The same certificates are trusted either way.
X509StorePtr newDefaultTrustStore() {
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

X509StorePtr loadTrust(const Trust& trust, Failure* failure) {
  auto fail = [failure](int code, std::string message, int sysErrno) {
    failure->set(code, CVSSL_PHASE_TRUST, Step::kCredentials, std::move(message), sysErrno);
    return nullptr;
  };
  X509StorePtr store(X509_STORE_new());
  if (!store) return fail(CVSSL_E_OUT_OF_MEMORY, "Out of memory", 0);
  if (!trust.caFile.empty()) {
    int err = 0;
    Secret probe;
    if (!readWholeFile(trust.caFile, &probe, &err) && err != EFBIG) {
      if (trust.caFile.find("-----BEGIN") != std::string::npos) {
        return fail(CVSSL_E_TRUST, "A PEM text was given where the path of the CA file was expected", err);
      }
      return fail(CVSSL_E_TRUST,
                  "Cannot read the CA file " + trust.caFile + ": " + std::strerror(err), err);
    }
    if (X509_STORE_load_file(store.get(), trust.caFile.c_str()) != 1) {
      return fail(CVSSL_E_TRUST, "The CA file " + trust.caFile + " holds no usable certificate", 0);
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
      return fail(CVSSL_E_TRUST,
                  "Cannot use the CA directory " + trust.caPath + ": " + std::strerror(err), err);
    }
    if (X509_STORE_load_path(store.get(), trust.caPath.c_str()) != 1) {
      return fail(CVSSL_E_TRUST, "Cannot use the CA directory " + trust.caPath, 0);
    }
  }
  return store;
}

void appendTrustKey(std::string* key, const Trust& trust) {
  appendField(key, trust.caFile.data(), trust.caFile.size());
  appendIdentity(key, identityOf(trust.caFile));
  appendField(key, trust.caPath.data(), trust.caPath.size());
  appendIdentity(key, identityOf(trust.caPath));
}

}  // namespace cvssl_internal
