// The second interface's options object, and the call settings made from
// it.

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include <openssl/evp.h>

#include "api_guard.h"
#include "call_settings.h"
#include "cvssl/cvssl.h"
#include "key_store.h"
#include "options_internal.h"
#include "ssl_handles.h"

using cvssl_internal::Secret;

namespace cvssl_internal {

// Fills an options object through three C setters and turns it into the settings of one call. Each
// setter runs its helper inside guardedSet, which turns a throw into a code, and changed then
// gives the object a new generation number. The setters judge one value at a time; contradictions
// between credentials wait for settingsFromOptions, so different options can be set in any order.
// Nothing here locks the object, so threads that share one must order their calls themselves.
// parsePins is all or nothing: *pins is replaced only after every pin in the list has passed.
bool parsePins(const std::string& text, std::vector<std::array<unsigned char, 32>>* pins) {
  static const char kPrefix[] = "sha256//";
  // sizeof counts the terminating zero, so this is 9 - 1 = 8, and a whole pin is 8 + 44 = 52
  // characters.
  const size_t prefixLen = sizeof kPrefix - 1;
  std::vector<std::array<unsigned char, 32>> parsed;
  size_t start = 0;
  // With <= a text ending in ';' gets one more round with an empty pin, which the length test
  // refuses; an empty text fails the same way. After the last pin end is text.size(), so start
  // passes it and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string pin = text.substr(start, end - start);
    // A SHA-256 digest is 32 bytes: 43 characters of base64 and one '='.
    if (pin.size() != prefixLen + 44 || pin.compare(0, prefixLen, kPrefix) != 0 ||
        pin[prefixLen + 43] != '=' || pin[prefixLen + 42] == '=') {
      return false;
    }
    // EVP_DecodeBlock turns 44 characters into 33 bytes, counting the '=' as a zero byte, so the
    // buffer needs one byte more than the digest. Only the first 32 are kept.
    unsigned char decoded[33];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(pin.data() + prefixLen),
                        44) != 33) {
      return false;
    }
    std::array<unsigned char, 32> digest;
    std::memcpy(digest.data(), decoded, 32);
    parsed.push_back(digest);
    start = end + 1;
  }
  if (parsed.empty()) return false;
  *pins = std::move(parsed);
  return true;
}

// A key named by URI: its certificate by URI or file, nothing else.
bool keyUriSettings(const cvssl_options& o, Credentials* c, std::string* problem) {
  if (!o.pkcs12File.empty() || !o.certFile.empty() || !o.certPem.empty() ||
      !o.keyFile.empty() || !o.keyPem.empty()) {
    *problem = "a key given by URI takes its certificate from CVSSL_OPT_CERT_URI or its "
               "own store: give no key or certificate file or text with it";
    return false;
  }
  if (o.hasPassphrase) {
    *problem = "a key given by URI is opened with CVSSL_OPT_PIN, not a pass-phrase";
    return false;
  }
  c->kind = Credentials::Kind::kKeyUri;
  c->keyUri = o.keyUri;
  // Kept even when it is a file name; certFile then gets the same text as well.
  c->certUri = o.certUri;
  // A certificate "URI" without a scheme is a PEM file.
  if (!o.certUri.empty() && !hasUriScheme(o.certUri)) c->certFile = o.certUri;
  c->opensslConf = o.opensslConf;
  c->pin = o.pin;
  c->hasPin = o.hasPin;
  return true;
}

// Picks the one kind of credentials the options name, then copies the rest. On false *s may be
// partly filled, for instance with a kind already chosen, and must not be used.
bool settingsFromOptions(const cvssl_options& o, CallSettings* s, std::string* problem,
                         int* code) {
  Credentials& c = s->credentials;
  // Set up front as the answer for the failures below that do not name another code. It stays
  // there on success too, so *code means something only after false.
  if (code != nullptr) *code = CVSSL_E_CREDENTIALS;
  // The key URI is tested first, since it changes what the certificate options may be. The next
  // branch can then refuse a certificate URI or PIN that has no such key.
  if (!o.keyUri.empty()) {
    if (!keyUriSettings(o, &c, problem)) {
      if (code != nullptr) *code = CVSSL_E_BAD_OPTION;
      return false;
    }
  } else if (!o.certUri.empty() || o.hasPin) {
    *problem = "a certificate URI or a PIN is for a key given by URI (CVSSL_OPT_KEY_URI)";
    if (code != nullptr) *code = CVSSL_E_BAD_OPTION;
    return false;
  } else if (!o.pkcs12File.empty()) {
    c.kind = Credentials::Kind::kPkcs12;
    c.certFile = o.pkcs12File;
    if (!o.certFile.empty() || !o.certPem.empty() || !o.keyFile.empty() || !o.keyPem.empty()) {
      *problem = "a PKCS#12 file holds key and certificate: give no other credentials with it";
      return false;
    }
  } else if (!o.certPem.empty()) {
    c.kind = Credentials::Kind::kPemText;
    c.certPem = o.certPem;
    if (!o.certFile.empty()) {
      *problem = "give the certificate as a file or as PEM text, not both";
      return false;
    }
  } else if (!o.certFile.empty()) {
    c.kind = Credentials::Kind::kPemFile;
    c.certFile = o.certFile;
  } else {
    *problem = "no client certificate given";
    return false;
  }
  // Only a doubled key is refused. A certificate without a separate key passes, and keyFile and
  // keyPem stay empty.
  if (!o.keyFile.empty() && !o.keyPem.empty()) {
    *problem = "give the key as a file or as PEM text, not both";
    return false;
  }
  // For a key by URI these were all refused above, so there is nothing to copy.
  if (c.kind != Credentials::Kind::kKeyUri) {
    c.keyFile = o.keyFile;
    c.keyPem = o.keyPem;
    c.passphrase = o.passphrase;
    c.hasPassphrase = o.hasPassphrase;
  }
  s->trust.caFile = o.caFile;
  s->trust.caPath = o.caPath;
  s->peerName = o.peerName;
  s->timeoutMs = o.timeoutMs;
  s->connectTimeoutMs = o.connectTimeoutMs;
  s->minTlsVersion = o.minTlsVersion;
  s->maxTlsVersion = o.maxTlsVersion;
  s->groups = o.groups;
  s->ciphers = o.ciphers;
  s->tls13Ciphersuites = o.tls13Ciphersuites;
  s->requirePqGroup = o.requirePqGroup;
  s->pins = o.pins;
  s->crlFile = o.crlFile;
  s->crlCheck = o.crlCheck;
  s->ocsp = o.ocsp;
  s->replyEnd = o.replyEnd;
  s->maxReplyBytes = o.maxReplyBytes;
  s->sessionResumption = o.sessionResumption;
  s->uncleanCloseEndsReply = o.uncleanCloseEndsReply;
  s->tcpFastOpen = o.tcpFastOpen;
  s->expiryWarningDays = o.expiryWarningDays;
  s->keyLogFile = o.keyLogFile;
  return true;
}

}  // namespace cvssl_internal

namespace {

// Limits a long to what an int holds. Where long has 64 bits, a timeout of 3000000000 ms becomes
// 2147483647; a plain cast would typically make it -1294967296, a negative timeout.
int clampToInt(long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A null value clears a text option, the same as an empty one. An option that takes no string is
// refused and nothing is stored.
int setString(cvssl_options* o, cvssl_option option, const char* value) {
  if (o == nullptr) return CVSSL_E_BAD_OPTION;
  // A secret: straight into its wiped store, never into a plain copy.
  if (option == CVSSL_OPT_PIN) {
    o->pin.assign(value != nullptr ? value : "", value != nullptr ? std::strlen(value) : 0);
    // Null withdraws the PIN, while "" is a PIN that was given and is empty. settingsFromOptions
    // looks at this flag, not at the length.
    o->hasPin = value != nullptr;
    return CVSSL_OK;
  }
  {
    const std::string text = value != nullptr ? value : "";
    switch (option) {
      case CVSSL_OPT_CA_FILE: o->caFile = text; return CVSSL_OK;
      case CVSSL_OPT_CA_PATH: o->caPath = text; return CVSSL_OK;
      case CVSSL_OPT_CERT_FILE: o->certFile = text; return CVSSL_OK;
      case CVSSL_OPT_KEY_FILE: o->keyFile = text; return CVSSL_OK;
      case CVSSL_OPT_PKCS12_FILE: o->pkcs12File = text; return CVSSL_OK;
      case CVSSL_OPT_PEER_NAME: o->peerName = text; return CVSSL_OK;
      case CVSSL_OPT_KEYLOG_FILE: o->keyLogFile = text; return CVSSL_OK;
      case CVSSL_OPT_GROUPS: o->groups = text; return CVSSL_OK;
      case CVSSL_OPT_CIPHERS: o->ciphers = text; return CVSSL_OK;
      case CVSSL_OPT_TLS13_CIPHERSUITES: o->tls13Ciphersuites = text; return CVSSL_OK;
      case CVSSL_OPT_CRL_FILE: o->crlFile = text; return CVSSL_OK;
      case CVSSL_OPT_OPENSSL_CONF: o->opensslConf = text; return CVSSL_OK;
      case CVSSL_OPT_KEY_URI: o->keyUri = text; return CVSSL_OK;
      case CVSSL_OPT_CERT_URI: o->certUri = text; return CVSSL_OK;
      case CVSSL_OPT_PINS:
        // parsePins refuses an empty text, so clearing the list is handled before it. A malformed
        // list leaves the earlier pins in place.
        if (text.empty()) {
          o->pins.clear();
          return CVSSL_OK;
        }
        return cvssl_internal::parsePins(text, &o->pins) ? CVSSL_OK : CVSSL_E_BAD_OPTION;
      default:
        return CVSSL_E_BAD_OPTION;
    }
  }
}

int setBytes(cvssl_options* o, cvssl_option option, const void* data,
                            size_t len) {
  // Null with length 0 is the way to clear a value; null with a length has no bytes to read.
  if (o == nullptr || (data == nullptr && len > 0)) return CVSSL_E_BAD_OPTION;
  {
    switch (option) {
      // The PEM texts have no flag beside them: settingsFromOptions tests them with empty(), so
      // zero bytes count as not given.
      case CVSSL_OPT_CERT_PEM: o->certPem.assign(data, len); return CVSSL_OK;
      case CVSSL_OPT_KEY_PEM: o->keyPem.assign(data, len); return CVSSL_OK;
      case CVSSL_OPT_PASSPHRASE:
        o->passphrase.assign(data, len);
        // The pointer decides, not the length: a non-null pointer with length 0 gives an empty
        // pass-phrase. For a PKCS#12 file that means only the empty form is tried, whereas with
        // none given both no pass-phrase and the empty one are.
        o->hasPassphrase = data != nullptr;
        return CVSSL_OK;
      case CVSSL_OPT_PIN:
        o->pin.assign(data, len);
        o->hasPin = data != nullptr;
        return CVSSL_OK;
      default:
        return CVSSL_E_BAD_OPTION;
    }
  }
}

// Values are checked as long before they are narrowed, so a large one cannot wrap into the
// accepted range. A refused value leaves the old setting.
int setLong(cvssl_options* o, cvssl_option option, long value) {
  if (o == nullptr) return CVSSL_E_BAD_OPTION;
  switch (option) {
    // Every negative value is stored as -1, so readers meet a single negative number.
    case CVSSL_OPT_TIMEOUT_MS: o->timeoutMs = value < 0 ? -1 : clampToInt(value); return CVSSL_OK;
    case CVSSL_OPT_CONNECT_TIMEOUT_MS:
      o->connectTimeoutMs = value < 0 ? -1 : clampToInt(value);
      return CVSSL_OK;
    case CVSSL_OPT_MIN_TLS_VERSION:
      if (value != CVSSL_TLS_1_2 && value != CVSSL_TLS_1_3) return CVSSL_E_BAD_OPTION;
      o->minTlsVersion = static_cast<int>(value);
      return CVSSL_OK;
    case CVSSL_OPT_MAX_TLS_VERSION:
      if (value != CVSSL_TLS_1_2 && value != CVSSL_TLS_1_3) return CVSSL_E_BAD_OPTION;
      o->maxTlsVersion = static_cast<int>(value);
      return CVSSL_OK;
    case CVSSL_OPT_REQUIRE_PQ_GROUP:
      if (value != 0 && value != 1) return CVSSL_E_BAD_OPTION;
      o->requirePqGroup = value == 1;
      return CVSSL_OK;
    case CVSSL_OPT_CRL_CHECK:
      if (value < CVSSL_CRL_CHECK_OFF || value > CVSSL_CRL_CHECK_CHAIN) return CVSSL_E_BAD_OPTION;
      // The cast needs the internal enum to number its values as the public constants do; keep
      // both in step when adding one. The OCSP mode below depends on the same.
      o->crlCheck = static_cast<cvssl_internal::CrlCheck>(value);
      return CVSSL_OK;
    case CVSSL_OPT_OCSP:
      if (value < CVSSL_OCSP_OFF || value > CVSSL_OCSP_REQUIRE) return CVSSL_E_BAD_OPTION;
      o->ocsp = static_cast<cvssl_internal::OcspMode>(value);
      return CVSSL_OK;
    case CVSSL_OPT_REPLY_END:
      if (value == CVSSL_REPLY_END_CLOSE) {
        o->replyEnd = cvssl_internal::ReplyEnd::kClose;
      } else if (value == CVSSL_REPLY_END_FIRST_READ) {
        o->replyEnd = cvssl_internal::ReplyEnd::kFirstRead;
      } else {
        return CVSSL_E_BAD_OPTION;
      }
      return CVSSL_OK;
    case CVSSL_OPT_MAX_REPLY_BYTES:
      // The lower bound also keeps a negative value from turning into a huge size_t.
      if (value < 1) return CVSSL_E_BAD_OPTION;
      o->maxReplyBytes = static_cast<size_t>(value);
      return CVSSL_OK;
    case CVSSL_OPT_SESSION_RESUMPTION:
      if (value != 0 && value != 1) return CVSSL_E_BAD_OPTION;
      o->sessionResumption = value == 1;
      return CVSSL_OK;
    case CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY:
      if (value != 0 && value != 1) return CVSSL_E_BAD_OPTION;
      o->uncleanCloseEndsReply = value == 1;
      return CVSSL_OK;
    case CVSSL_OPT_TCP_FAST_OPEN:
      if (value != 0 && value != 1) return CVSSL_E_BAD_OPTION;
      o->tcpFastOpen = value == 1;
      return CVSSL_OK;
    case CVSSL_OPT_EXPIRY_WARNING_DAYS:
      if (value < 0 || value > 100000) return CVSSL_E_BAD_OPTION;
      o->expiryWarningDays = static_cast<int>(value);
      return CVSSL_OK;
    default:
      return CVSSL_E_BAD_OPTION;
  }
}



// After a setter: a new generation whenever the options may have changed.
int changed(cvssl_options* o, int result) {
  if (o != nullptr) o->generation = cvssl_options::nextGeneration();
  return result;
}

// Runs a setter under the guard: out of memory is a code, never a throw.
template <typename Setter>
int guardedSet(Setter&& set) {
  // Overwritten only when the setter returns; after a throw the code comes from trouble instead.
  int result = CVSSL_E_INTERNAL;
  const cvssl_internal::Trouble trouble = cvssl_internal::guarded([&] { result = set(); });
  if (trouble == cvssl_internal::Trouble::kNone) return result;
  return trouble == cvssl_internal::Trouble::kOutOfMemory ? CVSSL_E_OUT_OF_MEMORY
                                                          : CVSSL_E_INTERNAL;
}

}  // namespace

std::uint64_t cvssl_options::nextGeneration() {
  // One counter for the whole process. The atomic increment gives threads working on different
  // objects different numbers, starting at 1.
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

extern "C" {

// Returns null when the memory for the object cannot be had. The caller owns the result and
// releases it with cvssl_options_free.
cvssl_options* cvssl_options_new(void) { return new (std::nothrow) cvssl_options(); }

cvssl_options* cvssl_options_dup(const cvssl_options* options) {
  if (options == nullptr) return nullptr;
  cvssl_options* copy = nullptr;
  cvssl_internal::guarded([&] {
    copy = new cvssl_options(*options);
    // The copy constructor copies the generation as well, so the duplicate needs its own to keep
    // numbers unique between objects. If copying throws, copy is still null and the caller gets
    // that.
    copy->generation = cvssl_options::nextGeneration();
  });
  return copy;
}

// Null is allowed, as delete ignores it.
void cvssl_options_free(cvssl_options* options) { delete options; }

int cvssl_options_set_string(cvssl_options* o, cvssl_option option, const char* value) {
  return guardedSet([&] { return changed(o, setString(o, option, value)); });
}

int cvssl_options_set_bytes(cvssl_options* o, cvssl_option option, const void* data,
                            size_t len) {
  return guardedSet([&] { return changed(o, setBytes(o, option, data, len)); });
}

int cvssl_options_set_long(cvssl_options* o, cvssl_option option, long value) {
  return guardedSet([&] { return changed(o, setLong(o, option, value)); });
}

}  // extern "C"
