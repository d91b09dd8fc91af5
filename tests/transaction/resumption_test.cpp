// Session resumption: a second call to the same server resumes the first
// one's session (TLS 1.2 and 1.3), and never where it must not: a server
// without tickets, a server that fails resumed handshakes, a changed key
// file or trust, another host name, or resumption turned off.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_server.h"

namespace {

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

OptionsPtr optionsFor(const std::string& pem, const std::string& caFile) {
  OptionsPtr o(cvssl_options_new());
  cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pem.c_str());
  cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, caFile.c_str());
  cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000);
  return o;
}

// One call; -1 when it failed, else whether it resumed a session.
int resumed(const cvssl_options* o, int port, const char* host = "localhost") {
  cvssl_failure failure{};
  failure.size = sizeof failure;
  cvssl_reply* reply = nullptr;
  const int code = cvssl_send(o, host, port, "<r/>", 4, &reply, &failure);
  EXPECT_EQ(code, CVSSL_OK) << failure.message;
  if (code != CVSSL_OK) return -1;
  const int was = cvssl_reply_resumed(reply);
  cvssl_reply_free(reply);
  return was;
}

int handshakesIn(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

class ResumptionTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::vector<std::string> serverArgsFor(std::vector<std::string> extra = {}) {
    extra.push_back("--tls-max");
    extra.push_back(GetParam());
    // With its log: it says which handshakes resumed and which failed.
    std::vector<std::string> args = serverArgs("echo", extra);
    args.erase(std::remove(args.begin(), args.end(), "--quiet"), args.end());
    return args;
  }
  const std::string pem_ = pkiPath("client.pem");
  const std::string ca_ = pkiPath("ca.pem");
};

TEST_P(ResumptionTest, SecondCallResumesTheFirstOnesSession) {
  TestServer server(serverArgsFor());
  OptionsPtr o = optionsFor(pem_, ca_);
  EXPECT_EQ(resumed(o.get(), server.port()), 0);
  EXPECT_EQ(resumed(o.get(), server.port()), 1);
  EXPECT_EQ(resumed(o.get(), server.port()), 1);
  // The legacy call shares the kept context and resumes too.
  char reply[256] = {};
  setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  cv_send_timeout("<legacy/>", pem_.c_str(), "localhost", server.port(), reply, sizeof reply,
                  5000);
  cv_send_timeout("<legacy/>", pem_.c_str(), "localhost", server.port(), reply, sizeof reply,
                  5000);
  unsetenv("SSL_CERT_FILE");
  EXPECT_STREQ(reply, "<legacy/>");
  server.stop();
  EXPECT_EQ(handshakesIn(server.log(), ", resumed"), 3) << server.log();
}

TEST_P(ResumptionTest, NeverWhereItMustNot) {
  TestServer server(serverArgsFor());
  {
    OptionsPtr off = optionsFor(pem_, ca_);
    cvssl_options_set_long(off.get(), CVSSL_OPT_SESSION_RESUMPTION, 0);
    EXPECT_EQ(resumed(off.get(), server.port()), 0);
    EXPECT_EQ(resumed(off.get(), server.port()), 0) << "resumption turned off";
  }
  OptionsPtr o = optionsFor(pem_, ca_);
  EXPECT_EQ(resumed(o.get(), server.port()), 0);
  EXPECT_EQ(resumed(o.get(), server.port(), "127.0.0.1"), 0) << "another host name";

  // The key file rotated to another key: a new context, so no session of
  // the old one.
  // Files of this test process alone: ctest runs the variants at once.
  const std::string own = ::testing::TempDir() + "cv-resume-" + std::to_string(getpid());
  const std::string copy = own + "-client.pem";
  ASSERT_EQ(std::system(("cp " + pem_ + " " + copy + ".new && mv " + copy + ".new " + copy).c_str()),
            0);
  OptionsPtr fromCopy = optionsFor(copy, ca_);
  EXPECT_EQ(resumed(fromCopy.get(), server.port()), 1) << "the same key file's bytes";
  ASSERT_EQ(std::system(("cp " + pkiPath("client-second.pem") + " " + copy + ".new && mv " + copy +
                         ".new " + copy)
                            .c_str()),
            0);
  EXPECT_EQ(resumed(fromCopy.get(), server.port()), 0) << "the key file changed";
  EXPECT_EQ(resumed(fromCopy.get(), server.port()), 1);

  // A new version of the CA file: the same.
  const std::string caCopy = own + "-ca.pem";
  ASSERT_EQ(std::system(("cp " + ca_ + " " + caCopy).c_str()), 0);
  OptionsPtr withCaCopy = optionsFor(pem_, caCopy);
  EXPECT_EQ(resumed(withCaCopy.get(), server.port()), 0);
  EXPECT_EQ(resumed(withCaCopy.get(), server.port()), 1);
  ASSERT_EQ(std::system(("cp " + ca_ + " " + caCopy + ".new && mv " + caCopy + ".new " + caCopy)
                            .c_str()),
            0);
  EXPECT_EQ(resumed(withCaCopy.get(), server.port()), 0) << "the trust changed";
  std::remove(copy.c_str());
  std::remove(caCopy.c_str());
}

TEST_P(ResumptionTest, ServerWithoutTickets) {
  TestServer server(serverArgsFor({"--no-tickets"}));
  OptionsPtr o = optionsFor(pem_, ca_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resumed(o.get(), server.port()), 0);
}

// A server that fails every resumed handshake: one retry with a full
// handshake, then no more offers to it.
TEST_P(ResumptionTest, ServerThatRefusesResumptionGetsOneRetryThenNoOffers) {
  TestServer server(serverArgsFor({"--refuse-resumption"}));
  OptionsPtr o = optionsFor(pem_, ca_);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(resumed(o.get(), server.port()), 0) << "call " << i;
  server.stop();
  EXPECT_EQ(handshakesIn(server.log(), "handshake failed"), 1) << server.log();
  EXPECT_EQ(handshakesIn(server.log(), "handshake done"), 4) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Versions, ResumptionTest, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param[2] == '2' ? "tls1_2" : "tls1_3");
                         });

}  // namespace
