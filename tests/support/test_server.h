// Helpers for tests that talk to cv_test_server or openssl s_server over
// loopback.
#pragma once

#include <string>
#include <vector>

#include "server_process.h"

// cv_test_server with the given arguments. `--port 0` is the server's
// default: it binds a free port and prints it on the first line of its
// standard output, which gives port().
class TestServer : public ServerProcess {
 public:
  explicit TestServer(std::vector<std::string> args);
};

// `openssl s_server -accept HOST:0` followed by `options`. Once it listens,
// s_server prints "ACCEPT HOST:PORT" (also for [::1]), which gives port().
// Its -quiet option silences that line, so it is refused here.
class OpensslServer : public ServerProcess {
 public:
  explicit OpensslServer(std::vector<std::string> options,
                         const std::string& host = "127.0.0.1");
};

// Full path of a file in the test PKI folder, e.g. pkiPath("client.pem").
std::string pkiPath(const std::string& name);

// Number of descriptors open in this process (entries of /proc/self/fd).
int openFdCount();
