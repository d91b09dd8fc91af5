#include "pkcs12_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace cvssl_internal {
namespace {

bool fail(Failure* failure, int code, std::string message) {
  return failure->set(code, CVSSL_PHASE_CREDENTIALS, Step::kCredentials, std::move(message));
}

bool holdsNoPair(const std::string& file, Failure* failure) {
  return fail(failure, CVSSL_E_CREDENTIALS,
              "The PKCS#12 file " + file + " holds no key and certificate");
}

// The pass-phrase forms to try: the one given, or, without one, no
// pass-phrase and the empty one, which tools use alike for "none".
std::vector<const char*> passphraseForms(const Credentials& c, const Secret& terminated) {
  if (c.hasPassphrase) return {terminated.data()};
  return {nullptr, ""};
}

bool parseWith(PKCS12* p12, const char* pass, Pkcs12Contents* out) {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const bool parsed = PKCS12_parse(p12, pass, &key, &cert, &chain) == 1;
  out->key.reset(key);
  out->cert.reset(cert);
  out->chain.reset(chain);
  return parsed;
}

// The form whose integrity check passes; nullptr in *found for "no
// pass-phrase". False when the file has a check and no form passes it.
bool passingForm(PKCS12* p12, const std::vector<const char*>& forms, const char** found) {
  if (PKCS12_mac_present(p12) != 1) {
    *found = forms.front();
    return true;
  }
  for (const char* pass : forms) {
    if (PKCS12_verify_mac(p12, pass, pass == nullptr ? 0 : -1) == 1) {
      *found = pass;
      return true;
    }
  }
  return false;
}

// A library context holding OpenSSL's default and legacy providers, made
// the calling thread's default while it lives. OpenSSL's default context
// stays as it was for every other thread, and for this one afterwards:
// the legacy algorithms never become usable by the rest of the process.
class LegacyScope {
 public:
  LegacyScope() : ctx_(OSSL_LIB_CTX_new()) {
    if (!ctx_) return;
    base_.reset(OSSL_PROVIDER_load(ctx_.get(), "default"));
    legacy_.reset(OSSL_PROVIDER_load(ctx_.get(), "legacy"));
    if (base_ && legacy_) previous_ = OSSL_LIB_CTX_set0_default(ctx_.get());
  }
  ~LegacyScope() {
    if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
  }
  LegacyScope(const LegacyScope&) = delete;
  LegacyScope& operator=(const LegacyScope&) = delete;

  bool active() const { return previous_ != nullptr; }

 private:
  LibCtxPtr ctx_;  // freed last, after its providers
  ProviderPtr base_;
  ProviderPtr legacy_;
  OSSL_LIB_CTX* previous_ = nullptr;
};

// What the legacy context parsed, encoded: the objects themselves refer to
// that context's providers and cannot outlive it.
struct Encoded {
  std::vector<unsigned char> key;  // wiped when dropped
  std::vector<std::vector<unsigned char>> certs;  // ours first, then the chain
  ~Encoded() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Takes OpenSSL's encoding (len bytes at der, or len <= 0 for none) into
// out, wiping and freeing OpenSSL's copy.
bool takeDer(int len, unsigned char* der, std::vector<unsigned char>* out) {
  if (len <= 0 || der == nullptr) return false;
  out->assign(der, der + len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return true;
}

bool encode(const Pkcs12Contents& in, Encoded* out) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(in.key.get(), &der);
  if (!takeDer(len, der, &out->key)) return false;
  std::vector<X509*> certs{in.cert.get()};
  for (int i = 0; in.chain && i < sk_X509_num(in.chain.get()); ++i) {
    certs.push_back(sk_X509_value(in.chain.get(), i));
  }
  for (X509* cert : certs) {
    der = nullptr;
    len = i2d_X509(cert, &der);
    out->certs.emplace_back();
    if (!takeDer(len, der, &out->certs.back())) return false;
  }
  return true;
}

// Decodes in the process's own context what encode() kept.
bool decode(const Encoded& in, Pkcs12Contents* out) {
  const unsigned char* p = in.key.data();
  out->key.reset(d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(in.key.size()), nullptr,
                                       nullptr));
  out->chain.reset(sk_X509_new_null());
  if (!out->key || !out->chain) return false;
  for (size_t i = 0; i < in.certs.size(); ++i) {
    p = in.certs[i].data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(in.certs[i].size())));
    if (!cert) return false;
    if (i == 0) {
      out->cert = std::move(cert);
    } else if (sk_X509_push(out->chain.get(), cert.get()) != 0) {
      cert.release();
    } else {
      return false;
    }
  }
  out->legacy = true;
  return true;
}

}  // namespace

bool readPkcs12(const Credentials& c, const Secret& bytes, Pkcs12Contents* out,
                Failure* failure) {
  const std::string& file = c.certFile;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Pkcs12Ptr p12(bytes.size() <= static_cast<size_t>(LONG_MAX)
                    ? d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()))
                    : nullptr);
  if (!p12) return fail(failure, CVSSL_E_CREDENTIALS, file + " is not a PKCS#12 file");
  // PKCS#12 pass-phrases are texts: one with a zero byte inside is none
  // that could open the file, and must not open it cut at that byte.
  if (c.hasPassphrase && std::memchr(c.passphrase.data(), '\0', c.passphrase.size()) != nullptr) {
    return fail(failure, CVSSL_E_PASSPHRASE,
                "The pass-phrase for the PKCS#12 file " + file + " holds a zero byte");
  }
  const Secret terminated(c.passphrase.data(), c.passphrase.size());
  const std::vector<const char*> forms = passphraseForms(c, terminated);

  ERR_set_mark();
  bool opened = false;
  for (const char* pass : forms) {
    if ((opened = parseWith(p12.get(), pass, out))) break;
  }
  if (opened) {
    ERR_pop_to_mark();
    return out->key && out->cert ? true : holdsNoPair(file, failure);
  }
  const char* pass = nullptr;
  if (!passingForm(p12.get(), forms, &pass)) {
    ERR_pop_to_mark();
    return fail(failure, CVSSL_E_PASSPHRASE,
                c.hasPassphrase ? "The pass-phrase does not open the PKCS#12 file " + file
                                : "The PKCS#12 file " + file +
                                      " is protected and no pass-phrase was given");
  }
  // The pass-phrase is right, yet the contents did not open: most often
  // the RC2 or 3DES of older tools, which OpenSSL 3 keeps in its legacy
  // provider. Read them in a context of their own.
  ERR_pop_to_mark();
  bool parsed = false;
  Encoded encoded;
  bool encodedOk = false;
  {
    LegacyScope scope;
    if (!scope.active()) {
      return fail(failure, CVSSL_E_CREDENTIALS,
                  "The PKCS#12 file " + file + " is encrypted with " +
                      pkcs12Algorithms(p12.get()) +
                      ", and OpenSSL's legacy provider, which reads it, cannot be loaded");
    }
    parsed = parseWith(p12.get(), pass, out);
    encodedOk = parsed && out->key && out->cert && encode(*out, &encoded);
    *out = Pkcs12Contents();  // freed while their providers are there
  }
  if (!parsed) {
    return fail(failure, CVSSL_E_CREDENTIALS,
                "The PKCS#12 file " + file + " cannot be read (encrypted with " +
                    pkcs12Algorithms(p12.get()) + ")");
  }
  if (encoded.certs.empty() && encoded.key.empty()) return holdsNoPair(file, failure);
  if (!encodedOk || !decode(encoded, out)) {
    *out = Pkcs12Contents();
    return fail(failure, CVSSL_E_CREDENTIALS,
                "The key and certificates of the PKCS#12 file " + file +
                    " cannot be taken over from its legacy encryption");
  }
  return true;
}

std::string pkcs12Algorithms(PKCS12* p12) {
  std::vector<std::string> names;
  auto note = [&names](const ASN1_OBJECT* obj) {
    const char* name = OBJ_nid2ln(OBJ_obj2nid(obj));
    if (name != nullptr && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  ERR_set_mark();
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes != nullptr && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    const int type = OBJ_obj2nid(p7->type);
    if (type == NID_pkcs7_encrypted && p7->d.encrypted != nullptr &&
        p7->d.encrypted->enc_data != nullptr && p7->d.encrypted->enc_data->algorithm != nullptr) {
      note(p7->d.encrypted->enc_data->algorithm->algorithm);
    } else if (type == NID_pkcs7_data) {
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
      for (int j = 0; bags != nullptr && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (alg != nullptr) note(alg->algorithm);
      }
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ERR_pop_to_mark();
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text.empty() ? "an algorithm it does not know" : text;
}

}  // namespace cvssl_internal
