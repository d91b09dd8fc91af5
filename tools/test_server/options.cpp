/*
 * Turns the argument list into an Options value in one left-to-right pass, then checks the
 * combinations that no single option can judge. Every rejected input ends the process through
 * badUsage, so a caller only receives a value that passed all the checks. Byte count and delay
 * stay unset when not given and are looked up in the chosen mode on demand, which lets --mode
 * stand before or after --bytes and --delay-ms.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "modes.h"

namespace cv_test_server {

namespace {

// The text ends with the heading for the mode list, so printModes has to follow it on the same
// stream.
void usage(FILE* out) {
  std::fputs(
      "usage: cv_test_server [options]\n"
      "  --host ADDR        listen address (default 127.0.0.1; ::1 works)\n"
      "  --port N           listen port (default 0: any free port)\n"
      "  --cert FILE        server certificate, optionally followed by its chain\n"
      "  --key FILE         server private key\n"
      "  --ca FILE          require a client certificate that chains to FILE\n"
      "  --mode MODE        behaviour per connection (default fixed, see below)\n"
      "  --reply TEXT       reply text (default <reply status=\"ok\"/>)\n"
      "  --bytes N          bytes for the bytes (4096) and flood (256 MiB) modes;\n"
      "                     request bytes reply-early waits for (16384)\n"
      "  --records N        records for the records mode (default 2)\n"
      "  --delay-ms N       pause before replying (default 0; 2000 in delay mode);\n"
      "                     how long tickets-flood floods and reply-early holds\n"
      "                     (default 10000)\n"
      "  --tls-min V        lowest TLS version, 1.0 1.1 1.2 1.3 (default 1.0)\n"
      "  --tls-max V        highest TLS version (default: the highest available)\n"
      "  --groups LIST      key exchange groups, OpenSSL's form (\"X25519:P-256\")\n"
      "  --seclevel N       TLS security level (default 0 when 1.0 or 1.1 is\n"
      "                     allowed, else the library default)\n"
      "  --max-conn N       exit after N connections (default 0: never)\n"
      "  --port-file PATH   write the port number to PATH once listening\n"
      "  --count-file PATH  keep in PATH the number of requests read so far (0 at\n"
      "                     the start), rewritten after each\n"
      "  --quiet            no per-connection log on standard error\n"
      "  --no-tickets       issue no session tickets (no resumption)\n"
      "  --stateful-tickets keep sessions in the server's cache: a TLS 1.3 ticket is\n"
      "                     the session's 32-byte id, not the session encrypted,\n"
      "                     and TLS 1.2 resumes by session id\n"
      "  --fast-open        accept TCP Fast Open (data with the SYN); the kernel must\n"
      "                     allow it (net.ipv4.tcp_fastopen with bit 0x2, per network\n"
      "                     namespace), else a warning and plain connections\n"
      "  --exit-with-parent stop (as on SIGTERM) when the process that started it ends\n"
      "  --refuse-resumption  fail every handshake in which a session is offered\n"
      "  --refuse-resumption-once  fail the first such handshake, resume later ones\n"
      "  --fixed-first N    serve the first N connections as the fixed mode does,\n"
      "                     later ones as --mode says (default 0)\n"
      "  --ocsp-response FILE  staple the DER OCSP response in FILE to the handshake\n"
      "                     of every client that asks for a certificate status (the\n"
      "                     log line of a handshake says \"status requested\")\n"
      "modes (each TLS mode reads the request first unless said otherwise):\n",
      out);
  printModes(out);
}

// Callers rely on this not returning: parseTlsVersion has no return after it, and parseOptions
// uses the mode pointer after the null check.
[[noreturn]] void badUsage(const std::string& message) {
  std::fprintf(stderr, "cv_test_server: %s (see --help)\n", message.c_str());
  std::exit(2);
}

// The digit check comes first because strtoull is laxer: it skips leading blanks, stops quietly at
// trailing junk and wraps "-1" to the largest value. Callers cast the result to narrower types, so
// max must fit the field that receives it.
uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    badUsage(option + " needs a decimal number, not \"" + text + "\"");
  }
  // strtoull sets errno only on failure, so a stale ERANGE would reject a good number. With max at
  // UINT64_MAX, errno is the only sign of overflow, as the clamped result equals max.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > max) {
    badUsage(option + " " + text + " is out of range (at most " + std::to_string(max) + ")");
  }
  return value;
}

// The returned constants grow with the version, which the range check in parseOptions depends on.
int parseTlsVersion(const std::string& option, const std::string& text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  badUsage(option + " takes 1.0, 1.1, 1.2 or 1.3, not \"" + text + "\"");
}

}  // namespace

// An explicit 0 counts as given, so --delay-ms 0 overrides a mode's longer default. The fallback
// is evaluated even when a delay is set, so mode must not be null here.
int Options::delay() const { return delayMs.value_or(mode->defaultDelayMs); }

size_t Options::byteCount() const { return bytes.value_or(mode->defaultBytes); }

Options parseOptions(int argc, char** argv) {
  Options opt;
  // Set before the loop so that the checks after it can dereference mode when --mode is absent.
  opt.mode = &defaultMode();
  // Flags without a value are handled first and continue; whatever gets past them consumes the
  // next argument. A repeated option overwrites the earlier one.
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--quiet") {
      opt.quiet = true;
      continue;
    }
    if (name == "--exit-with-parent") {
      opt.exitWithParent = true;
      continue;
    }
    if (name == "--no-tickets") {
      opt.noTickets = true;
      continue;
    }
    if (name == "--refuse-resumption") {
      opt.refuseResumption = true;
      continue;
    }
    if (name == "--refuse-resumption-once") {
      opt.refuseResumptionOnce = true;
      continue;
    }
    if (name == "--stateful-tickets") {
      opt.statefulTickets = true;
      continue;
    }
    if (name == "--fast-open") {
      opt.fastOpen = true;
      continue;
    }
    // Takes effect when reached: a bad option before it still exits with 2, and anything after it
    // is not examined.
    if (name == "--help" || name == "-h") {
      usage(stdout);
      std::exit(0);
    }
    // For the last argument, a misspelt flag and an option lacking its value look the same here,
    // hence the double message. Elsewhere an unknown name first takes the next word and is
    // reported at the end of the chain. A value may begin with dashes: "--reply --quiet" sets the
    // reply to "--quiet".
    if (i + 1 >= argc) badUsage("unknown option or missing value: " + name);
    const std::string value = argv[++i];
    if (name == "--host") {
      opt.host = value;
    } else if (name == "--port") {
      opt.port = static_cast<uint16_t>(parseNumber(name, value, 65535));
    } else if (name == "--cert") {
      opt.cert = value;
    } else if (name == "--key") {
      opt.key = value;
    } else if (name == "--ca") {
      opt.ca = value;
    } else if (name == "--mode") {
      opt.mode = findMode(value);
      if (opt.mode == nullptr) badUsage("unknown mode \"" + value + "\"");
    } else if (name == "--reply") {
      opt.reply = value;
    } else if (name == "--bytes") {
      opt.bytes = static_cast<size_t>(parseNumber(name, value, SIZE_MAX));
    } else if (name == "--records") {
      opt.records = static_cast<size_t>(parseNumber(name, value, 1u << 20));
      if (opt.records == 0) badUsage("--records needs at least 1");
    } else if (name == "--delay-ms") {
      // The limit is one day, 86400000 ms, which fits in a 32-bit int.
      opt.delayMs = static_cast<int>(parseNumber(name, value, 24u * 3600 * 1000));
    } else if (name == "--tls-min") {
      opt.tlsMin = parseTlsVersion(name, value);
    } else if (name == "--tls-max") {
      opt.tlsMax = parseTlsVersion(name, value);
    } else if (name == "--groups") {
      opt.groups = value;
    } else if (name == "--seclevel") {
      // Being optional, an explicit 0 stays distinct from no --seclevel, where makeContext picks
      // by the lowest TLS version.
      opt.secLevel = static_cast<int>(parseNumber(name, value, 5));
    } else if (name == "--max-conn") {
      opt.maxConn = parseNumber(name, value, UINT64_MAX);
    } else if (name == "--port-file") {
      opt.portFile = value;
    } else if (name == "--fixed-first") {
      opt.fixedFirst = parseNumber(name, value, UINT64_MAX);
    } else if (name == "--count-file") {
      opt.countFile = value;
    } else if (name == "--ocsp-response") {
      opt.ocspResponse = value;
    } else {
      badUsage("unknown option " + name);
    }
  }
  // A raw mode needs the files too once --fixed-first is nonzero: with 3, connections 1 to 3 are
  // served by the default mode.
  if ((opt.mode->tls || opt.fixedFirst != 0) && (opt.cert.empty() || opt.key.empty())) {
    badUsage("TLS modes need --cert and --key");
  }
  // Zero means no upper limit and has to be skipped, since it is below every version constant and
  // would otherwise fail each run without --tls-max.
  if (opt.tlsMax != 0 && opt.tlsMax < opt.tlsMin) badUsage("--tls-max is below --tls-min");
  // Checked after the loop so the order of the two flags does not matter. Together they would fill
  // the session cache while the ticket count is set to 0.
  if (opt.statefulTickets && opt.noTickets) {
    badUsage("--stateful-tickets and --no-tickets contradict each other");
  }
  // The refusing modes judge the tickets they decrypt; a session found in
  // the cache never passes that way.
  if (opt.statefulTickets && (opt.refuseResumption || opt.refuseResumptionOnce)) {
    badUsage("--refuse-resumption works with stateless tickets only, not --stateful-tickets");
  }
  return opt;
}

}  // namespace cv_test_server
