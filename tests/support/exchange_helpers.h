// Helpers shared by the tests that drive cv_send against peers on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cvssl/cvssl.h"
#include "test_server.h"

// What the test server answers in its "fixed" mode.
inline const std::string kOkReply = "<reply status=\"ok\"/>";

// The text cv_send leaves in the reply buffer when a step fails.
std::string errorText(const std::string& text);

// A file or mode name as a test name: letters, digits and underscores.
std::string testName(std::string name);

// A port on 127.0.0.1 on which nothing listens: bound once, then released.
int closedPort();

// Milliseconds from now to deadline, for poll; 0 once it has passed.
int msLeft(std::chrono::steady_clock::time_point deadline);

// Appends what fd has to text, waiting at most until deadline for it;
// false once fd reached its end (or failed) or the deadline passed.
bool readSome(int fd, std::string& text, std::chrono::steady_clock::time_point deadline);

// Reads fd to its end, at most until deadline; false if the deadline came
// first.
bool readAll(int fd, std::string& text, std::chrono::steady_clock::time_point deadline);

// The generated bulk replies of the test server: '<', then the alphabet.
std::string bulkPattern(size_t size);

// Arguments for cv_test_server in a TLS mode with a certificate of the test
// PKI ("server" gives server.pem and server.key), requiring client
// certificates from the test CA, followed by `extra`.
std::vector<std::string> serverArgs(const std::string& mode,
                                       const std::vector<std::string>& extra = {},
                                       const std::string& cert = "server");

// Trusts the test CA through OpenSSL's default verify locations, as a
// deployment would through the system store. Register it once per test
// program with ::testing::AddGlobalTestEnvironment.
class TestCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// A reply buffer as one cv_send_timeout call left it.
struct BufferedReply {
  std::vector<char> buffer;  // zero-filled before the call
  char* returned = nullptr;  // what the call returned
  std::string text() const { return std::string(buffer.data()); }
};

// One cv_send_timeout call with a reply buffer of replySize bytes. A bare
// pem name is a file of the test PKI; a path is taken as it is. Defined
// here so that cv_test_support does not choose between the shared and the
// static library: the test links the one it calls.
inline BufferedReply sendWithBuffer(const std::string& request, const std::string& pem,
                                    const std::string& host, int port, int replySize,
                                    int timeoutMs) {
  BufferedReply out;
  out.buffer.assign(static_cast<size_t>(replySize), '\0');
  const std::string pemPath = pem.find('/') == std::string::npos ? pkiPath(pem) : pem;
  out.returned = cv_send_timeout(request.c_str(), pemPath.c_str(), host.c_str(), port,
                                 out.buffer.data(), replySize, timeoutMs);
  return out;
}

// A test that runs one server at a time and checks, once the server is
// gone, that the process holds no more descriptors than at its start.
template <typename Server>
class OneServerTest : public ::testing::Test {
 protected:
  void SetUp() override { fdsBefore_ = openFdCount(); }
  void TearDown() override {
    server_.reset();
    EXPECT_EQ(openFdCount(), fdsBefore_) << "descriptor left open";
  }

  // Starts a server in place of the previous one.
  template <typename Args>
  Server& startServer(Args&& args) {
    server_ = std::make_unique<Server>(std::forward<Args>(args));
    return *server_;
  }

  int fdsBefore_ = 0;
  std::unique_ptr<Server> server_;
};
