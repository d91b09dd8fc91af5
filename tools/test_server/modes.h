// What cv_test_server does with each connection: one handler per --mode.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace cv_test_server {

class Connection;

struct Mode {
  const char* name;
  // A TLS mode's handler starts after a completed handshake; a raw mode's
  // gets the bare TCP connection.
  bool tls;
  void (*serve)(Connection& connection);
  size_t defaultBytes;  // --bytes when it is not given
  int defaultDelayMs;   // --delay-ms when it is not given
  const char* help;  // one line for --help
};

// The mode called `name`, or null.
const Mode* findMode(const std::string& name);

// The mode without --mode: fixed.
const Mode& defaultMode();

// One line per mode with its help, for --help.
void printModes(FILE* out);

}  // namespace cv_test_server
