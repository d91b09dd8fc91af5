/*
 * Refuses, applies and identifies the TLS choices in a CallSettings, and reads a connection's
 * key-exchange group. checkTlsPolicy needs no context and rejects contradictory limits and
 * settings the running OpenSSL is too old for; applyTlsPolicy then writes the choices into an
 * SSL_CTX and tests that the chosen suites remain usable. An empty text or a zero maximum version
 * leaves the context's own value in place. Refusals go through badOption, which records the
 * message in the Failure.
 */
#include "tls_policy.h"

#include <cctype>

#include <openssl/crypto.h>

#include "ssl_handles.h"

namespace cvssl_internal {
namespace {

// The first OpenSSL with ML-KEM groups in TLS.
constexpr unsigned long kMlKemOpenSsl = 0x30500000UL;

// Searches for a substring regardless of case, so it serves a whole group list as well as one
// name: "x25519mlkem768:x25519" matches, "x25519" does not.
bool containsMlKem(const std::string& text) {
  std::string upper;
  upper.reserve(text.size());
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (const char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("MLKEM") != std::string::npos;
}

std::string runningOpenSsl() { return OpenSSL_version(OPENSSL_VERSION_STRING); }

// Hands back the result of set, so a check can record its failure and return in one statement.
bool badOption(Failure* failure, std::string message) {
  return failure->set(CVSSL_E_BAD_OPTION, CVSSL_PHASE_NONE, Step::kContext, std::move(message));
}

// Any value but TLS1_3_VERSION reads as "TLS 1.2", even 0, so callers rule out 0 before naming a
// maximum.
std::string versionName(int version) { return version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2"; }

// How many suites of each protocol a connection from ctx could offer, at
// the context's security level, whatever its version range: each list is
// judged on its own.
void countUsable(SSL_CTX* ctx, int* tls12, int* tls13) {
  *tls12 = 0;
  *tls13 = 0;
  SslPtr probe(SSL_new(ctx));
  if (!probe) return;
  // The list fetched below omits suites outside the version range, so a context capped at TLS 1.2
  // would count no TLS 1.3 suites. Widening the range on the probe leaves ctx unchanged.
  SSL_set_min_proto_version(probe.get(), TLS1_2_VERSION);
  SSL_set_max_proto_version(probe.get(), TLS1_3_VERSION);
  STACK_OF(SSL_CIPHER)* usable = SSL_get1_supported_ciphers(probe.get());
  for (int i = 0; usable != nullptr && i < sk_SSL_CIPHER_num(usable); ++i) {
    // TLS 1.3 suites leave the key exchange to the groups.
    if (SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(usable, i)) == NID_kx_any) {
      ++*tls13;
    } else {
      ++*tls12;
    }
  }
  // The get1 call gives the caller the stack but not the ciphers in it, so only the stack is
  // freed; null is accepted.
  sk_SSL_CIPHER_free(usable);
}

}  // namespace

bool checkTlsPolicy(const CallSettings& s, Failure* failure) {
  if (s.maxTlsVersion != 0 && s.maxTlsVersion < s.minTlsVersion) {
    return badOption(failure, "CVSSL_OPT_MAX_TLS_VERSION (" + versionName(s.maxTlsVersion) +
                                  ") is below CVSSL_OPT_MIN_TLS_VERSION (" +
                                  versionName(s.minTlsVersion) + ")");
  }
  // Asks the library loaded at run time, which can be newer than the headers compiled against.
  const bool mlKemOffered = OpenSSL_version_num() >= kMlKemOpenSsl;
  if (!mlKemOffered && containsMlKem(s.groups)) {
    return badOption(failure, "CVSSL_OPT_GROUPS \"" + s.groups +
                                  "\" names an ML-KEM group, which needs OpenSSL 3.5 or newer; "
                                  "this is " + runningOpenSsl());
  }
  if (!mlKemOffered && s.requirePqGroup) {
    return badOption(failure,
                     "CVSSL_OPT_REQUIRE_PQ_GROUP needs OpenSSL 3.5 or newer (post-quantum "
                     "ML-KEM groups); this is " + runningOpenSsl());
  }
  return true;
}

// Covers the four settings applyTlsPolicy writes to a context; one added there belongs here too.
// With no maximum version, groups "ab" and ciphers "c" give "2:ab1:c0:0;", while "a" and "bc" give
// "1:a2:bc0:0;".
void appendTlsPolicyKey(std::string* key, const CallSettings& s) {
  // Each field with its length, so that no two policies make one key.
  for (const std::string* text : {&s.groups, &s.ciphers, &s.tls13Ciphersuites}) {
    *key += std::to_string(text->size());
    *key += ':';
    *key += *text;
  }
  *key += std::to_string(s.maxTlsVersion);
  *key += ';';
}

bool applyTlsPolicy(SSL_CTX* ctx, const CallSettings& s, Failure* failure) {
  // Must be read before the cipher list is set, since that call can change the level. From a floor
  // of 2, "@SECLEVEL=0" ends at 2 and "@SECLEVEL=3" stays at 3.
  const int floor = SSL_CTX_get_security_level(ctx);
  if (s.maxTlsVersion != 0 && SSL_CTX_set_max_proto_version(ctx, s.maxTlsVersion) != 1) {
    return badOption(failure, "CVSSL_OPT_MAX_TLS_VERSION: this OpenSSL cannot limit the "
                              "version to " + versionName(s.maxTlsVersion));
  }
  if (!s.groups.empty() && SSL_CTX_set1_groups_list(ctx, s.groups.c_str()) != 1) {
    return badOption(failure, "CVSSL_OPT_GROUPS \"" + s.groups +
                                  "\" is not a group list this OpenSSL (" + runningOpenSsl() +
                                  ") takes: an unknown or disabled group, or a wrong form");
  }
  if (!s.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, s.ciphers.c_str()) != 1) {
    return badOption(failure, "CVSSL_OPT_CIPHERS \"" + s.ciphers +
                                  "\" names no TLS 1.2 cipher suite this OpenSSL offers");
  }
  if (!s.tls13Ciphersuites.empty() &&
      SSL_CTX_set_ciphersuites(ctx, s.tls13Ciphersuites.c_str()) != 1) {
    return badOption(failure, "CVSSL_OPT_TLS13_CIPHERSUITES \"" + s.tls13Ciphersuites +
                                  "\" names no TLS 1.3 cipher suite this OpenSSL offers");
  }
  // A cipher list may carry "@SECLEVEL=n": it may raise the level, never
  // lower it.
  if (SSL_CTX_get_security_level(ctx) < floor) SSL_CTX_set_security_level(ctx, floor);
  if (s.ciphers.empty() && s.tls13Ciphersuites.empty()) return true;
  int tls12 = 0;
  int tls13 = 0;
  // Counted only after the level is final, because a list can be accepted by name and still hold
  // no suite that level permits.
  countUsable(ctx, &tls12, &tls13);
  const std::string level = std::to_string(SSL_CTX_get_security_level(ctx));
  if (!s.ciphers.empty() && tls12 == 0) {
    return badOption(failure, "CVSSL_OPT_CIPHERS \"" + s.ciphers +
                                  "\" leaves no TLS 1.2 cipher suite that security level " +
                                  level + " allows");
  }
  if (!s.tls13Ciphersuites.empty() && tls13 == 0) {
    return badOption(failure, "CVSSL_OPT_TLS13_CIPHERSUITES \"" + s.tls13Ciphersuites +
                                  "\" leaves no TLS 1.3 cipher suite that security level " +
                                  level + " allows");
  }
  return true;
}

// Gives an empty string when no group has been negotiated or OpenSSL has no name for it;
// isPostQuantumGroup answers false for that.
std::string negotiatedGroup(SSL* ssl) {
  const int group = static_cast<int>(SSL_get_negotiated_group(ssl));
  const char* name = group != 0 ? SSL_group_to_name(ssl, group) : nullptr;
  return name != nullptr ? name : "";
}

bool isPostQuantumGroup(const std::string& name) { return containsMlKem(name); }

}  // namespace cvssl_internal
