// The command line of cv_test_server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <openssl/tls1.h>

namespace cv_test_server {

struct Mode;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string cert;
  std::string key;
  std::string ca;
  const Mode* mode = nullptr;  // never null after parseOptions
  std::string reply = "<reply status=\"ok\"/>";
  std::optional<size_t> bytes;
  size_t records = 2;
  std::optional<int> delayMs;
  int tlsMin = TLS1_VERSION;
  int tlsMax = 0;  // 0: the highest the library offers
  std::string groups;  // key exchange groups, OpenSSL's list form; empty: the default
  std::optional<int> secLevel;
  uint64_t maxConn = 0;
  std::string portFile;
  std::string countFile;
  std::string ocspResponse;  // DER file stapled for clients that ask for a status
  bool quiet = false;
  bool noTickets = false;
  bool exitWithParent = false;
  bool refuseResumption = false;
  bool refuseResumptionOnce = false;
  bool statefulTickets = false;
  bool fastOpen = false;
  uint64_t fixedFirst = 0;

  // --delay-ms, or the mode's own default.
  int delay() const;
  // --bytes, or the mode's own default.
  size_t byteCount() const;
};

// Parses the command line; prints --help and exits with 0, or reports a
// bad command line on standard error and exits with 2.
Options parseOptions(int argc, char** argv);

}  // namespace cv_test_server
