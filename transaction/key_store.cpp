#include "key_store.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include "credentials.h"
#include "process.h"
#include "ssl_handles.h"

namespace cvssl_internal {
namespace {

// A store yields a handful of objects for one URI; one that goes on and on
// is not read to its end.
constexpr int kMaxStoreObjects = 64;

bool fail(Failure* failure, int code, std::string message) {
  const bool result = failure->set(code, CVSSL_PHASE_CREDENTIALS, Step::kCredentials,
                                   std::move(message));
  // The provider may quote the URI it was given, PIN and all.
  failure->opensslErrors = uriForMessages(failure->opensslErrors);
  return result;
}

// The last reason on the thread's queue, as the end of a sentence.
std::string lastCause() {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long err = ERR_peek_last_error_data(&data, &flags);
  if (err == 0) return "";
  std::string cause;
  if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') cause = data;
  const char* reason = ERR_reason_error_string(err);
  if (reason != nullptr && cause.find(reason) == std::string::npos) {
    cause = cause.empty() ? reason : cause + " (" + reason + ")";
  }
  return cause.empty() ? "" : ": " + uriForMessages(cause);
}

// The private library contexts of one process, one per version of each
// configuration file. Never freed (see libraryContextFor).
class ProviderContexts {
 public:
  bool get(const std::string& path, OSSL_LIB_CTX** libctx, Failure* failure) {
    const FileIdentity identity = identityOf(path);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Kept& kept : kept_) {
      if (kept.path == path && kept.identity == identity) {
        *libctx = kept.libctx.get();
        return true;
      }
    }
    if (!identity.exists) {
      return fail(failure, CVSSL_E_CREDENTIALS,
                  "The OpenSSL configuration file " + path + " does not exist");
    }
    LibCtxPtr made(OSSL_LIB_CTX_new());
    if (!made) return fail(failure, CVSSL_E_LIBRARY, "The TLS library could not make a context");
    // The default provider first: the TLS layer takes its digests and
    // ciphers from it, and a token provider that offered them instead would
    // run every hash of the handshake on the token (or fail it).
    if (OSSL_PROVIDER_load(made.get(), "default") == nullptr ||
        OSSL_LIB_CTX_load_config(made.get(), path.c_str()) != 1 ||
        EVP_set_default_properties(made.get(), "?provider=default") != 1) {
      return fail(failure, CVSSL_E_CREDENTIALS,
                  "Cannot load the providers of the OpenSSL configuration " + path + lastCause());
    }
    *libctx = made.get();
    kept_.push_back(Kept{path, identity, std::move(made)});
    return true;
  }

 private:
  struct Kept {
    std::string path;
    FileIdentity identity;
    LibCtxPtr libctx;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

// Once made, kept for the process: contexts that the kept SSL contexts were
// made in, and the keys inside them, must outlive them, and those may be
// freed by any thread at any time, up to the end of the process.
PerProcess<ProviderContexts>& providerContexts() {
  static auto* contexts = new PerProcess<ProviderContexts>;
  return *contexts;
}

// What the PIN callback was given and whether the store asked for it.
struct PinState {
  const Credentials* credentials;
  bool offer = true;  // false: answer every question with no PIN
  bool asked = false;
};

// Hands the store the PIN, every byte of it, or none: a token that needs
// one then refuses at once (without trying to log in), and nothing ever
// prompts on a terminal.
int supplyPin(char* buf, int size, int, void* userdata) {
  auto* state = static_cast<PinState*>(userdata);
  state->asked = true;
  const Credentials& c = *state->credentials;
  if (!state->offer || !c.hasPin || c.pin.size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, c.pin.data(), c.pin.size());
  return static_cast<int>(c.pin.size());
}

// The objects of one kind at uri.
struct Found {
  PkeyPtr key;
  std::vector<X509Ptr> certs;
};

enum class StoreRead { kRead, kNotOpened, kFailed };

// Opens the store at uri in libctx and takes what it yields of the kind
// expected (OSSL_STORE_INFO_PKEY or _CERT). A store that finds nothing may
// end as kFailed as well as kRead.
StoreRead readStore(const std::string& uri, OSSL_LIB_CTX* libctx, int expected, PinState* pin,
                    Found* found) {
  UiMethodPtr ui(UI_UTIL_wrap_read_pem_callback(supplyPin, 0));
  if (!ui) return StoreRead::kNotOpened;
  StorePtr store(OSSL_STORE_open_ex(uri.c_str(), libctx, nullptr, ui.get(), pin, nullptr,
                                    nullptr, nullptr));
  if (!store) return StoreRead::kNotOpened;
  // A store that cannot narrow its search by kind is filtered below.
  ERR_set_mark();
  OSSL_STORE_expect(store.get(), expected);
  ERR_pop_to_mark();
  for (int i = 0; i < kMaxStoreObjects && OSSL_STORE_eof(store.get()) == 0; ++i) {
    StoreInfoPtr info(OSSL_STORE_load(store.get()));
    if (!info) {
      if (OSSL_STORE_error(store.get()) != 0) return StoreRead::kFailed;
      continue;
    }
    const int type = OSSL_STORE_INFO_get_type(info.get());
    if (type == OSSL_STORE_INFO_PKEY && expected == OSSL_STORE_INFO_PKEY && !found->key) {
      found->key.reset(OSSL_STORE_INFO_get1_PKEY(info.get()));
      break;  // the first key is the one
    }
    if (type == OSSL_STORE_INFO_CERT && expected == OSSL_STORE_INFO_CERT) {
      found->certs.emplace_back(OSSL_STORE_INFO_get1_CERT(info.get()));
    }
  }
  return StoreRead::kRead;
}

// Whether the token behind uri still wants a PIN: the store opened again,
// every question for a PIN answered with none, so that no login is tried
// (a token counts failed logins, and may lock itself). OpenSSL's store
// keeps the provider's reasons off the queue, so this is how a PIN refused
// is told from an object that is not there: after a login that worked, the
// token asks for no PIN again.
bool stillWantsPin(const Credentials& c, OSSL_LIB_CTX* libctx, int expected) {
  ERR_set_mark();
  PinState probe{&c, false};
  Found ignored;
  readStore(uriForMessages(c.keyUri), libctx, expected, &probe, &ignored);
  ERR_pop_to_mark();
  return probe.asked;
}

// A PIN given as an option or in the URI.
bool pinGiven(const Credentials& c) { return c.hasPin || uriForMessages(c.keyUri) != c.keyUri; }

// A PKCS#11 URI that names the key's object names its certificate too once
// its type is left out ("type=private" finds no certificate). Other
// schemes are searched as they are.
std::string certificateSearchUri(const std::string& keyUri) {
  if (keyUri.compare(0, 7, "pkcs11:") != 0) return keyUri;
  const size_t query = keyUri.find('?');
  const std::string path = keyUri.substr(7, query == std::string::npos ? std::string::npos
                                                                        : query - 7);
  std::string kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    const std::string attribute = path.substr(start, end - start);
    if (!attribute.empty() && attribute.compare(0, 5, "type=") != 0) {
      if (!kept.empty()) kept += ';';
      kept += attribute;
    }
    start = end + 1;
  }
  return "pkcs11:" + kept + (query == std::string::npos ? "" : keyUri.substr(query));
}

// The certificates of a PEM file, ours first.
bool certificatesFromPem(const Secret& bytes, std::vector<X509Ptr>* certs) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return false;
  ERR_set_mark();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs->emplace_back(cert);
  }
  const unsigned long err = ERR_peek_last_error();
  const bool ended = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_pop_to_mark();
  return ended;
}

// Puts the certificate that belongs to key first.
void putOursFirst(EVP_PKEY* key, std::vector<X509Ptr>* certs) {
  for (size_t i = 0; i < certs->size(); ++i) {
    ERR_set_mark();
    const bool ours = X509_check_private_key((*certs)[i].get(), key) == 1;
    ERR_pop_to_mark();
    if (ours) {
      std::swap((*certs)[0], (*certs)[i]);
      return;
    }
  }
}

bool loadKey(const Credentials& c, OSSL_LIB_CTX* libctx, PkeyPtr* key, Failure* failure) {
  const std::string uri = uriForMessages(c.keyUri);
  PinState pin{&c};
  Found found;
  const StoreRead read = readStore(c.keyUri, libctx, OSSL_STORE_INFO_PKEY, &pin, &found);
  if (found.key) {
    *key = std::move(found.key);
    ERR_clear_error();
    return true;
  }
  if (read == StoreRead::kNotOpened) {
    return fail(failure, CVSSL_E_CREDENTIALS, "Cannot open the key store at " + uri + lastCause());
  }
  if (pin.asked && !pinGiven(c)) {
    return fail(failure, CVSSL_E_PASSPHRASE,
                "The key at " + uri + " needs a PIN and none was given");
  }
  if (pinGiven(c) && stillWantsPin(c, libctx, OSSL_STORE_INFO_PKEY)) {
    return fail(failure, CVSSL_E_PASSPHRASE,
                "The token refused the PIN for the key at " + uri + lastCause());
  }
  return fail(failure, CVSSL_E_CREDENTIALS,
              "No private key found at " + uri +
                  (ERR_peek_last_error() != 0 ? lastCause() : std::string()));
}

bool loadCertificates(const Credentials& c, OSSL_LIB_CTX* libctx, EVP_PKEY* key,
                      const Secret& certBytes, std::vector<X509Ptr>* certs,
                      std::string* source, Failure* failure) {
  if (!c.certFile.empty()) {
    *source = c.certFile;
    if (!certificatesFromPem(certBytes, certs) || certs->empty()) {
      return fail(failure, CVSSL_E_CREDENTIALS, "No certificate found in " + c.certFile);
    }
    return true;
  }
  const std::string uri = c.certUri.empty() ? certificateSearchUri(c.keyUri) : c.certUri;
  *source = uriForMessages(uri);
  PinState pin{&c};
  Found found;
  if (readStore(uri, libctx, OSSL_STORE_INFO_CERT, &pin, &found) == StoreRead::kNotOpened) {
    return fail(failure, CVSSL_E_CREDENTIALS,
                "Cannot open the certificate store at " + *source + lastCause());
  }
  *certs = std::move(found.certs);
  if (certs->empty()) {
    return fail(failure, CVSSL_E_CREDENTIALS, "No certificate found at " + *source + lastCause());
  }
  ERR_clear_error();
  putOursFirst(key, certs);
  return true;
}

}  // namespace

bool libraryContextFor(const Credentials& c, OSSL_LIB_CTX** libctx, Failure* failure) {
  *libctx = nullptr;
  if (c.kind != Credentials::Kind::kKeyUri || c.opensslConf.empty()) return true;
  return providerContexts().get().get(c.opensslConf, libctx, failure);
}

bool loadByUri(SSL_CTX* ctx, OSSL_LIB_CTX* libctx, const Credentials& c, const Secret& certBytes,
               Failure* failure) {
  PkeyPtr key;
  if (!loadKey(c, libctx, &key, failure)) return false;
  std::vector<X509Ptr> certs;
  std::string source;
  if (!loadCertificates(c, libctx, key.get(), certBytes, &certs, &source, failure)) return false;
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return fail(failure, CVSSL_E_OUT_OF_MEMORY, "Out of memory");
  for (size_t i = 1; i < certs.size(); ++i) {
    if (sk_X509_push(chain.get(), certs[i].get()) == 0) {
      return fail(failure, CVSSL_E_OUT_OF_MEMORY, "Out of memory");
    }
    certs[i].release();  // the stack owns it now
  }
  return useKeyAndCertificates(ctx, key.get(), certs[0].get(), chain.get(),
                               uriForMessages(c.keyUri) + " and " + source, failure);
}

bool hasUriScheme(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

std::string uriForMessages(const std::string& uri) {
  static const char kPinValue[] = "pin-value=";
  const size_t nameLen = sizeof kPinValue - 1;
  std::string out = uri;
  size_t at = 0;
  while (at < out.size()) {
    size_t found = std::string::npos;
    for (size_t i = at; i + nameLen <= out.size(); ++i) {
      if (strncasecmp(out.c_str() + i, kPinValue, nameLen) == 0) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) break;
    // The value runs to the next attribute, query or fragment, or the end.
    size_t end = out.find_first_of(";&?# \t\n", found + nameLen);
    if (end == std::string::npos) end = out.size();
    // Takes the separator before it too, unless it opens the query.
    size_t begin = found;
    if (begin > 0 && (out[begin - 1] == ';' || out[begin - 1] == '&')) {
      --begin;
    } else if (end < out.size() && (out[end] == ';' || out[end] == '&')) {
      ++end;
    }
    out.erase(begin, end - begin);
    at = begin;
  }
  if (out.size() != uri.size() && !out.empty() && out.back() == '?') out.pop_back();
  return out;
}

}  // namespace cvssl_internal
