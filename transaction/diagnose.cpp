// cvssl_diagnose and the diagnosis it hands out: the stages in order, the
// findings' record, their names.

#include "diagnose.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <openssl/err.h>

#include "api_guard.h"
#include "options_internal.h"
#include "text_field.h"
#include "tls_library.h"

namespace cvssl_internal {
namespace {

// The settings of the options, as cvssl_send makes them; a problem with
// the credentials named is the first finding, and the settings are still
// made for the stages that do not need the credentials.
bool settingsFor(const cvssl_options& options, CallSettings* settings, Findings* findings) {
  std::string problem;
  if (settingsFromOptions(options, settings, &problem)) return true;
  findings->add(CVSSL_FINDING_NO_CREDENTIALS, CVSSL_SEVERITY_ERROR, "credentials",
                "The options name no usable credentials: " + problem,
                "Give a PEM file with key and certificate (CVSSL_OPT_CERT_FILE, "
                "cvssl-doctor --cert), a certificate and a key file, or a PKCS#12 file");
  // Built in a fresh object and moved over the caller's, so nothing that the failed call may have
  // written to settings stays behind.
  CallSettings partial;
  partial.trust.caFile = options.caFile;
  partial.trust.caPath = options.caPath;
  partial.peerName = options.peerName;
  partial.timeoutMs = options.timeoutMs;
  partial.connectTimeoutMs = options.connectTimeoutMs;
  partial.minTlsVersion = options.minTlsVersion;
  *settings = std::move(partial);
  // Still false, although the settings can serve the other stages: diagnose uses it to keep the
  // TLS stage from running.
  return false;
}

// Recorded as information, since the finding that caused the skip carries the error; no remedy is
// given, so that field stays empty.
void skipped(Findings* findings, const char* stage, const std::string& why) {
  findings->add(CVSSL_FINDING_STAGE_SKIPPED, CVSSL_SEVERITY_INFO, stage,
                std::string("The ") + stage + " checks did not run: " + why);
}

// The return code speaks only of the call itself: bad arguments, an unknown user or an unusable
// library. Trouble with the credentials, the host or the server becomes a finding, and the call
// still returns CVSSL_OK, so a caller has to ask cvssl_diagnosis_ok for the verdict.
int diagnose(const cvssl_options* options, const char* host, int port, const char* asUser,
             cvssl_diagnosis** out) {
  // Comes before the checks, so that each early return, and trouble caught by the guard, leaves
  // the caller a null diagnosis.
  if (out != nullptr) *out = nullptr;
  if (options == nullptr || host == nullptr || out == nullptr) return CVSSL_E_BAD_OPTION;
  Account other;
  if (asUser != nullptr && !Account::named(asUser, &other)) return CVSSL_E_BAD_OPTION;
  if (!tlsLibraryReady()) return CVSSL_E_LIBRARY;
  // The stages start with an empty queue, so that errors left by the host program are not taken
  // for theirs; it is cleared again after the last stage.
  ERR_clear_error();

  // Held by the smart pointer until the end: if a stage throws, the diagnosis is freed and *out is
  // still null.
  auto diagnosis = std::make_unique<cvssl_diagnosis>();
  Findings findings;
  CallSettings settings;
  LoadedCredentials loaded;
  const bool haveSettings = settingsFor(*options, &settings, &findings);
  // checkCredentials stands left of haveSettings so that it runs even without usable credentials;
  // its findings on the trusted CAs are wanted then too.
  const bool credentialsOk =
      checkCredentials(settings, asUser != nullptr ? &other : nullptr, &findings, &loaded) &&
      haveSettings;

  ServerName server;
  std::vector<Address> answered;
  bool networkOk = false;
  if (!server.parse(host)) {
    findings.add(CVSSL_FINDING_RESOLVE_FAILED, CVSSL_SEVERITY_ERROR, "resolve",
                 "The host name is empty", "Give the server's name or address");
  } else if (port < 1 || port > 65535) {
    findings.add(CVSSL_FINDING_ADDRESS_FAILED, CVSSL_SEVERITY_ERROR, "connect",
                 "The port " + std::to_string(port) + " is outside 1 to 65535",
                 "Give the server's port");
  } else {
    // Only the name to verify and its literal flag are taken from the peer name; the rest of
    // server still comes from host. A peer name that does not parse leaves both as host gave them.
    if (!settings.peerName.empty()) {
      ServerName named;
      if (named.parse(settings.peerName.c_str())) {
        server.verifyName = named.verifyName;
        server.ipLiteral = named.ipLiteral;
      }
    }
    networkOk = checkNetwork(settings, server, host, port, &findings, &answered);
  }

  // Tested before the network, so when both stages failed the skip names the credentials only.
  if (!credentialsOk) {
    skipped(&findings, "TLS", "our credentials or trusted CAs cannot be used (see above)");
  } else if (!networkOk) {
    skipped(&findings, "TLS", "no address of the server accepted a connection");
  } else {
    // front() needs at least one address: this relies on checkNetwork returning true only when it
    // has put one into answered.
    checkTls(settings, server, host, port, answered.front(), loaded, &findings);
    // Set once checkTls has come back; cvssl_diagnosis_ok does not call a diagnosis good without
    // it.
    diagnosis->tlsRan = true;
  }
  ERR_clear_error();
  diagnosis->findings = findings.all();
  *out = diagnosis.release();
  return CVSSL_OK;
}

}  // namespace

void Findings::add(int code, int severity, const char* check, std::string message,
                   std::string remedy) {
  // Starts as all zeros, so no stray bytes go out when cvssl_diagnosis_finding copies the record.
  // The texts are put into the record's own fields, because it is handed to C by plain memory copy
  // and cannot hold std::string.
  cvssl_finding f{};
  f.size = sizeof f;
  f.code = code;
  f.severity = severity;
  copyText(f.check, check);
  copyText(f.message, message);
  copyText(f.remedy, remedy);
  all_.push_back(f);
}

// Warnings and information do not count, and an empty list gives false.
bool Findings::hasError() const {
  for (const cvssl_finding& f : all_) {
    if (f.severity == CVSSL_SEVERITY_ERROR) return true;
  }
  return false;
}

Account Account::self() {
  Account a;
  a.uid = geteuid();
  // The primary group has to go in first: checkAccess takes the front of gids for the chgrp
  // command it suggests.
  a.gids.push_back(getegid());
  // With a size of 0 getgroups only counts the groups; the second call below fetches them.
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<size_t>(n));
    const int got = getgroups(n, more.data());
    // If the second call fails, got is -1 and the loop adds nothing, which leaves the primary
    // group alone.
    for (int i = 0; i < got; ++i) a.gids.push_back(more[static_cast<size_t>(i)]);
  }
  return a;
}

bool Account::named(const std::string& user, Account* out) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user is no error to getpwnam_r: it returns 0 and leaves found null, so both have to
  // be tested. A lookup that fails is answered the same way, with false.
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  Account a;
  a.name = user;
  a.uid = pw.pw_uid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // With too little room glibc returns -1 and sets count to the number needed. For a user in 100
  // groups, the first try with 64 fails and sets count to 100, the vector grows to 116, and the
  // second try fits and sets count to 100 again. The extra 16 leave room for groups added in
  // between.
  while (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 16);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  a.gids.push_back(pw.pw_gid);
  for (gid_t g : groups) {
    // getgrouplist lists the primary group too; it is passed over here so that it stands once, at
    // the front.
    if (g != pw.pw_gid) a.gids.push_back(g);
  }
  *out = std::move(a);
  return true;
}

}  // namespace cvssl_internal

using cvssl_internal::guarded;
using cvssl_internal::Trouble;

extern "C" int cvssl_diagnose_as(const cvssl_options* options, const char* host, int port,
                                 const char* as_user, cvssl_diagnosis** out) {
  int result = CVSSL_OK;
  const Trouble trouble = guarded(
      [&] { result = cvssl_internal::diagnose(options, host, port, as_user, out); });
  // There is no failure record on this interface and the thread's last failure is not set; the
  // code returned is all that tells of trouble.
  if (trouble == Trouble::kNone) return result;
  return trouble == Trouble::kOutOfMemory ? CVSSL_E_OUT_OF_MEMORY : CVSSL_E_INTERNAL;
}

extern "C" int cvssl_diagnose(const cvssl_options* options, const char* host, int port,
                              cvssl_diagnosis** out) {
  // Without a user the files are checked for the calling process alone.
  return cvssl_diagnose_as(options, host, port, nullptr, out);
}

extern "C" size_t cvssl_diagnosis_count(const cvssl_diagnosis* diagnosis) {
  return diagnosis != nullptr ? diagnosis->findings.size() : 0;
}

// Filled whole, then copied as far as the caller's record reaches.
extern "C" int cvssl_diagnosis_finding(const cvssl_diagnosis* diagnosis, size_t index,
                                       cvssl_finding* out) {
  if (diagnosis == nullptr || out == nullptr || out->size < sizeof(size_t) ||
      index >= diagnosis->findings.size()) {
    return CVSSL_E_BAD_OPTION;
  }
  cvssl_finding full = diagnosis->findings[index];
  // A caller whose record has 16 bytes gets 16 and reads size 16; one whose record is longer than
  // ours gets ours whole, with the bytes behind it untouched.
  const size_t size = out->size < sizeof full ? out->size : sizeof full;
  full.size = size;
  std::memcpy(out, &full, size);
  return CVSSL_OK;
}

// A diagnosis whose TLS stage was skipped is not good even if no finding in it is an error.
// Warnings do not spoil the verdict.
extern "C" int cvssl_diagnosis_ok(const cvssl_diagnosis* diagnosis) {
  if (diagnosis == nullptr || !diagnosis->tlsRan) return 0;
  for (const cvssl_finding& f : diagnosis->findings) {
    if (f.severity == CVSSL_SEVERITY_ERROR) return 0;
  }
  return 1;
}

// Records filled by cvssl_diagnosis_finding are copies and outlive the diagnosis; null is
// accepted.
extern "C" void cvssl_diagnosis_free(cvssl_diagnosis* diagnosis) { delete diagnosis; }

extern "C" const char* cvssl_finding_name(int code) {
  switch (code) {
// CV_FINDING(RESOLVED) becomes case CVSSL_FINDING_RESOLVED returning "RESOLVED", so a name cannot
// drift from its constant. A code missing from the list compiles and reads "UNKNOWN", so each new
// finding needs a line here.
#define CV_FINDING(name) \
  case CVSSL_FINDING_##name: return #name;
    CV_FINDING(NO_CREDENTIALS)
    CV_FINDING(FILE_READABLE)
    CV_FINDING(FILE_MISSING)
    CV_FINDING(FILE_UNREADABLE)
    CV_FINDING(FILE_NOT_REGULAR)
    CV_FINDING(CREDENTIALS_LOADED)
    CV_FINDING(KEY_MISMATCH)
    CV_FINDING(PASSPHRASE_MISSING)
    CV_FINDING(PASSPHRASE_WRONG)
    CV_FINDING(PKCS12_LEGACY)
    CV_FINDING(WRONG_FORM)
    CV_FINDING(CREDENTIALS_UNUSABLE)
    CV_FINDING(CLIENT_CERT_USAGE)
    CV_FINDING(CLIENT_CERT_NO_CLIENT_AUTH)
    CV_FINDING(CLIENT_CHAIN_COMPLETE)
    CV_FINDING(CLIENT_CHAIN_INCOMPLETE)
    CV_FINDING(CLIENT_CHAIN_HAS_ROOT)
    CV_FINDING(CLIENT_CERT_VALID)
    CV_FINDING(CLIENT_CERT_EXPIRED)
    CV_FINDING(CLIENT_CERT_NOT_YET_VALID)
    CV_FINDING(CLIENT_CERT_EXPIRES_SOON)
    CV_FINDING(TRUST_LOADED)
    CV_FINDING(TRUST_UNUSABLE)
    CV_FINDING(RESOLVED)
    CV_FINDING(RESOLVE_FAILED)
    CV_FINDING(ADDRESS_ANSWERED)
    CV_FINDING(ADDRESS_REFUSED)
    CV_FINDING(ADDRESS_TIMED_OUT)
    CV_FINDING(ADDRESS_FAILED)
    CV_FINDING(TLS13_ACCEPTED)
    CV_FINDING(TLS13_REFUSED)
    CV_FINDING(TLS12_ACCEPTED)
    CV_FINDING(TLS12_REFUSED)
    CV_FINDING(NOT_TLS)
    CV_FINDING(SERVER_CERT_OK)
    CV_FINDING(SERVER_NAME_MISMATCH)
    CV_FINDING(SERVER_CHAIN_INCOMPLETE)
    CV_FINDING(SERVER_CERT_EXPIRED)
    CV_FINDING(SERVER_CERT_NOT_YET_VALID)
    CV_FINDING(SERVER_UNTRUSTED_ROOT)
    CV_FINDING(CLOCK_SKEW)
    CV_FINDING(SERVER_CERT_REFUSED)
    CV_FINDING(SERVER_CERT_REVOKED)
    CV_FINDING(CLIENT_CA_MATCH)
    CV_FINDING(CLIENT_CA_MISMATCH)
    CV_FINDING(NO_CLIENT_CERT_REQUEST)
    CV_FINDING(CLIENT_CA_ANY)
    CV_FINDING(SIGALGS_MATCH)
    CV_FINDING(SIGALGS_MISMATCH)
    CV_FINDING(HANDSHAKE_OK)
    CV_FINDING(SERVER_ALERT)
    CV_FINDING(HANDSHAKE_FAILED)
    CV_FINDING(CERT_ACCEPTED)
    CV_FINDING(CERT_REFUSED_AFTER_HANDSHAKE)
    CV_FINDING(KEY_EXCHANGE_NOT_POST_QUANTUM)
    CV_FINDING(TLS_OPTIONS_REFUSED)
    CV_FINDING(STAGE_SKIPPED)
#undef CV_FINDING
  }
  return "UNKNOWN";
}
