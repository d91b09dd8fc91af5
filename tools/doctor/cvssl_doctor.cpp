// cvssl-doctor: says why a transaction with these credentials and this
// server would fail, and what to do about it, through cvssl_diagnose. It
// never sends a request.
//
//   cvssl-doctor [--cert F] [--key F] [--p12 F] [--pass-env VAR]
//                [--ca F | --capath D] [--as-user USER] [--json]
//                [--timeout SECONDS] host:port
//
// Exit status: 0 when a transaction would succeed, 1 when a problem was
// found, 2 for a bad command line.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvssl/cvssl.h"

namespace {

// Turns a command line into library options, runs the library's diagnosis with them and prints the
// findings as text or as one JSON object. parse() fills an Args and checks the combinations of
// options; main() copies the fields that were given into a cvssl_options, runs the checks,
// collects the findings into a vector and hands that to one of the two printers. The verdict comes
// from the library, so the printers and the exit status all use the same value. Status 2 also
// covers the cases where the checks themselves could not run.
const char kUsage[] =
    "usage: cvssl-doctor [options] host:port\n"
    "  --cert FILE       PEM file: our certificate (and chain), and the key unless --key\n"
    "  --key FILE        PEM file with our private key\n"
    "  --p12 FILE        PKCS#12 file with key, certificate and chain\n"
    "  --pass-env VAR    the pass-phrase of the key or PKCS#12 file is in the environment\n"
    "                    variable VAR (never on the command line)\n"
    "  --ca FILE         PEM file of the CAs trusted for the server's certificate\n"
    "  --capath DIR      hashed folder of trusted CAs (default: OpenSSL's locations)\n"
    "  --as-user USER    check that USER (e.g. the PHP-FPM pool's user) can read the files\n"
    "  --crl FILE        check the server's certificate against the CRLs of FILE (PEM)\n"
    "  --crl-chain       with --crl: check every certificate of its chain, not only it\n"
    "  --ocsp MODE       if-stapled or require: check the OCSP response the server staples\n"
    "  --groups LIST     key exchange groups to offer, as OpenSSL lists them\n"
    "  --require-pq      the key exchange must be post-quantum (an ML-KEM group)\n"
    "  --json            one JSON object instead of the report\n"
    "  --timeout SECONDS time limit of each connection (default 10)\n"
    "Exit status: 0 a transaction would succeed, 1 a problem was found, 2 bad usage.\n"
    "No request is ever sent.\n";

// An empty string means that the option was not given, which is why parse() refuses empty values.
// passEnv holds the name of the environment variable, not the pass-phrase; main() looks that up
// later.
struct Args {
  std::string cert, key, p12, passEnv, ca, capath, asUser, host, crl, ocsp, groups;
  int port = 0;
  bool json = false;
  bool crlChain = false;
  bool requirePq = false;
  long timeoutMs = 10000;
};

// Returns the exit status so that callers can report and leave in one statement. All of it goes to
// stderr, which keeps stdout free for the report or the JSON.
int usageError(const std::string& text) {
  std::fprintf(stderr, "cvssl-doctor: %s\n%s", text.c_str(), kUsage);
  return 2;
}

// "host:port", "[v6]:port".
bool splitTarget(const std::string& target, std::string* host, int* port) {
  // The last colon separates the port, so "[::1]:7443" splits into "[::1]" and "7443". A colon in
  // first or last place is refused, so neither half is empty and front() and back() below have a
  // character to look at.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) return false;
  std::string h = target.substr(0, colon);
  if (h.front() == '[') {
    // "[::1]" without a port ends up here: its last colon lies inside the brackets, which leaves
    // "[:" as the host. The brackets stay part of the host that is returned.
    if (h.back() != ']') return false;
  } else if (h.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs brackets
  }
  char* end = nullptr;
  errno = 0;
  const long p = std::strtol(target.c_str() + colon + 1, &end, 10);
  // errno catches a number too large for long, and *end catches trailing text such as "443x". The
  // outputs are written only after this check, so a refused target leaves them untouched.
  if (errno != 0 || *end != '\0' || p < 1 || p > 65535) return false;
  *host = h;
  *port = static_cast<int>(p);
  return true;
}

// 0 when parsed, else the exit status.
int parse(int argc, char** argv, Args* a) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so "--cert --json" names
    // a file called "--json". Fails only when the command line ends here.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      // Neither success nor an exit status: main() turns -1 into status 0, so that asking for help
      // is not an error.
      return -1;
    } else if (arg == "--crl-chain") {
      a->crlChain = true;
    } else if (arg == "--require-pq") {
      a->requirePq = true;
    } else if (arg == "--crl" || arg == "--ocsp" || arg == "--groups") {
      std::string* out = arg == "--crl" ? &a->crl : arg == "--ocsp" ? &a->ocsp : &a->groups;
      if (!value(out) || out->empty()) return usageError(arg + " needs a value");
      if (arg == "--ocsp" && *out != "if-stapled" && *out != "require") {
        return usageError("--ocsp takes if-stapled or require");
      }
    } else if (arg == "--json") {
      a->json = true;
    } else if (arg == "--cert" || arg == "--key" || arg == "--p12" || arg == "--pass-env" ||
               arg == "--ca" || arg == "--capath" || arg == "--as-user" ||
               arg == "--timeout") {
      std::string v;
      if (!value(&v) || v.empty()) return usageError(arg + " needs a value");
      // Exactly one of these tests matches. An option given twice keeps its last value.
      if (arg == "--cert") a->cert = v;
      if (arg == "--key") a->key = v;
      if (arg == "--p12") a->p12 = v;
      if (arg == "--pass-env") a->passEnv = v;
      if (arg == "--ca") a->ca = v;
      if (arg == "--capath") a->capath = v;
      if (arg == "--as-user") a->asUser = v;
      if (arg == "--timeout") {
        char* end = nullptr;
        errno = 0;
        const double seconds = std::strtod(v.c_str(), &end);
        // Written as !(seconds > 0) rather than seconds <= 0 so that "nan", which strtod accepts,
        // is refused too. The upper bound also keeps the conversion below small: 86400 s is
        // 86400000 ms.
        if (errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 86400) {
          return usageError("--timeout takes seconds, more than 0 and at most 86400");
        }
        a->timeoutMs = static_cast<long>(seconds * 1000);
      }
    } else if (arg.rfind("--pass", 0) == 0) {
      // Has to come after the exact match of --pass-env above, since the prefix would match that
      // as well. It catches "--pass", "--pass=x" and "--password", and the message leaves the
      // argument out so that a pass-phrase is not echoed.
      return usageError("a pass-phrase is never taken from the command line: use --pass-env VAR");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else {
      // A lone "-" also lands here and then fails as a target, because it has no colon.
      rest.push_back(arg);
    }
  }
  if (rest.size() != 1) return usageError("give one host:port");
  if (!splitTarget(rest[0], &a->host, &a->port)) {
    return usageError("\"" + rest[0] + "\" is not host:port (an IPv6 address as [::1]:7443)");
  }
  // Combinations are checked after the loop, so the order of the options on the command line does
  // not matter.
  if (a->crlChain && a->crl.empty()) return usageError("--crl-chain goes with --crl FILE");
  if (!a->p12.empty() && (!a->cert.empty() || !a->key.empty())) {
    return usageError("--p12 holds key and certificate: give no --cert or --key with it");
  }
  return 0;
}

// Any value not listed counts as an error, as it does in printReport().
const char* severityWord(int severity) {
  switch (severity) {
    case CVSSL_SEVERITY_OK: return "ok";
    case CVSSL_SEVERITY_INFO: return "info";
    case CVSSL_SEVERITY_WARNING: return "warning";
    default: return "error";
  }
}

std::string jsonText(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and be taken for a control
    // character below.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void printJson(const Args& a, const std::vector<cvssl_finding>& findings, bool ok) {
  std::string out = "{\"target\":" + jsonText((a.host + ":" + std::to_string(a.port)).c_str()) +
                    ",\"ok\":" + (ok ? "true" : "false") + ",\"findings\":[";
  for (size_t i = 0; i < findings.size(); ++i) {
    const cvssl_finding& f = findings[i];
    out += std::string(i > 0 ? "," : "") + "{\"code\":" + std::to_string(f.code) +
           ",\"name\":" + jsonText(cvssl_finding_name(f.code)) +
           ",\"severity\":" + jsonText(severityWord(f.severity)) +
           ",\"check\":" + jsonText(f.check) + ",\"message\":" + jsonText(f.message) +
           ",\"remedy\":" + jsonText(f.remedy) + "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

void printReport(const Args& a, const std::vector<cvssl_finding>& findings, bool ok) {
  const char* noColor = std::getenv("NO_COLOR");
  // Colour needs a terminal, and any non-empty NO_COLOR turns it off. Piped output therefore holds
  // no escape sequences.
  const bool colour = isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
  auto paint = [colour](const char* code, const std::string& text) {
    return colour ? std::string("\033[") + code + "m" + text + "\033[0m" : text;
  };
  std::printf("cvssl-doctor %s:%d\n", a.host.c_str(), a.port);
  int problems = 0;
  int warnings = 0;
  for (const cvssl_finding& f : findings) {
    std::string mark;
    switch (f.severity) {
      case CVSSL_SEVERITY_OK: mark = paint("32", "\u2713"); break;
      case CVSSL_SEVERITY_INFO: mark = paint("36", "i"); break;
      case CVSSL_SEVERITY_WARNING: mark = paint("33", "!"); ++warnings; break;
      default: mark = paint("31", "\u2717"); ++problems; break;
    }
    char check[40];
    // Pads the name to 20 columns so that the messages line up; a name of 40 characters or more is
    // cut to 39.
    std::snprintf(check, sizeof check, "%-20s", f.check);
    std::printf("%s %s %s\n", mark.c_str(), check, f.message);
    // Relies on the severities being ordered, with errors above warnings.
    if (f.severity >= CVSSL_SEVERITY_WARNING && f.remedy[0] != '\0') {
      std::printf("    %s %s\n", paint("2", "->").c_str(), f.remedy);
    }
  }
  if (ok) {
    std::printf("%s\n", paint("32", warnings > 0 ? "A transaction would succeed (see the warnings)."
                                                 : "A transaction would succeed.")
                            .c_str());
  } else {
    std::printf("%s\n", paint("31", "A transaction would fail: " + std::to_string(problems) +
                                        (problems == 1 ? " problem." : " problems."))
                            .c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  const int parsed = parse(argc, argv, &a);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;

  cvssl_options* o = cvssl_options_new();
  if (o == nullptr) {
    std::fprintf(stderr, "cvssl-doctor: out of memory\n");
    return 2;
  }
  int rc = CVSSL_OK;
  // Skips options that were not given, and does nothing once a call has failed, so rc keeps the
  // first error for the single check further down.
  auto set = [&](cvssl_option option, const std::string& value) {
    if (!value.empty() && rc == CVSSL_OK) rc = cvssl_options_set_string(o, option, value.c_str());
  };
  set(CVSSL_OPT_CERT_FILE, a.cert);
  set(CVSSL_OPT_KEY_FILE, a.key);
  set(CVSSL_OPT_PKCS12_FILE, a.p12);
  set(CVSSL_OPT_CA_FILE, a.ca);
  set(CVSSL_OPT_CA_PATH, a.capath);
  if (rc == CVSSL_OK) rc = cvssl_options_set_long(o, CVSSL_OPT_TIMEOUT_MS, a.timeoutMs);
  set(CVSSL_OPT_CRL_FILE, a.crl);
  set(CVSSL_OPT_GROUPS, a.groups);
  if (rc == CVSSL_OK && !a.crl.empty()) {
    rc = cvssl_options_set_long(o, CVSSL_OPT_CRL_CHECK,
                                a.crlChain ? CVSSL_CRL_CHECK_CHAIN : CVSSL_CRL_CHECK_LEAF);
  }
  if (rc == CVSSL_OK && !a.ocsp.empty()) {
    rc = cvssl_options_set_long(o, CVSSL_OPT_OCSP,
                                a.ocsp == "require" ? CVSSL_OCSP_REQUIRE : CVSSL_OCSP_IF_STAPLED);
  }
  if (rc == CVSSL_OK && a.requirePq) rc = cvssl_options_set_long(o, CVSSL_OPT_REQUIRE_PQ_GROUP, 1);
  if (rc == CVSSL_OK && !a.passEnv.empty()) {
    const char* pass = std::getenv(a.passEnv.c_str());
    // Only an unset variable is refused here; one that is set but empty is passed on with length
    // 0.
    if (pass == nullptr) {
      cvssl_options_free(o);
      return usageError("the environment variable " + a.passEnv + " is not set");
    }
    rc = cvssl_options_set_bytes(o, CVSSL_OPT_PASSPHRASE, pass, std::strlen(pass));
  }
  if (rc != CVSSL_OK) {
    cvssl_options_free(o);
    return usageError(std::string("an option was refused: ") + cvssl_strerror(rc));
  }

  cvssl_diagnosis* d = nullptr;
  rc = cvssl_diagnose_as(o, a.host.c_str(), a.port, a.asUser.empty() ? nullptr : a.asUser.c_str(),
                         &d);
  cvssl_options_free(o);
  // With --as-user, this code is reported as an unknown user. Without it, the same code falls
  // through to the general message below.
  if (rc == CVSSL_E_BAD_OPTION && !a.asUser.empty()) {
    return usageError("there is no user " + a.asUser);
  }
  if (rc != CVSSL_OK) {
    std::fprintf(stderr, "cvssl-doctor: the checks could not run: %s\n", cvssl_strerror(rc));
    return 2;
  }
  std::vector<cvssl_finding> findings(cvssl_diagnosis_count(d));
  for (size_t i = 0; i < findings.size(); ++i) {
    // The size is filled in before the call that receives the struct.
    findings[i].size = sizeof(cvssl_finding);
    cvssl_diagnosis_finding(d, i, &findings[i]);
  }
  // Anything but 1 counts as a failure, for the printed verdict and the exit status alike.
  const bool ok = cvssl_diagnosis_ok(d) == 1;
  cvssl_diagnosis_free(d);
  if (a.json) {
    printJson(a, findings, ok);
  } else {
    printReport(a, findings, ok);
  }
  return ok ? 0 : 1;
}
