// What a reply tells beside its bytes: warnings of certificates that
// expire soon (ours and the server's), and the key log for debugging with
// the checks that keep its secrets from files anyone else can read.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_files.h"
#include "test_server.h"

namespace {

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

OptionsPtr optionsFor(const std::string& pem) {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pkiPath(pem).c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  return o;
}

// The warnings of one successful cvssl_send (the call must succeed).
std::vector<std::string> warningsOf(const cvssl_options* o, int port) {
  cvssl_reply* reply = nullptr;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  std::vector<std::string> warnings;
  const int code = cvssl_send(o, "localhost", port, "<ping/>", 7, &reply, &failure);
  EXPECT_EQ(code, CVSSL_OK) << failure.message;
  if (code != CVSSL_OK) return warnings;
  for (size_t i = 0; i < cvssl_reply_warning_count(reply); ++i) {
    warnings.push_back(cvssl_reply_warning(reply, i));
  }
  EXPECT_EQ(cvssl_reply_warning(reply, cvssl_reply_warning_count(reply)), nullptr);
  cvssl_reply_free(reply);
  return warnings;
}

// Whole days from now to the end of the first certificate in a PEM file.
long daysLeft(const std::string& pem) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "r"), std::fclose);
  if (!file) return -1;
  std::unique_ptr<X509, void (*)(X509*)> cert(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  int days = 0, seconds = 0;
  if (!cert || ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) != 1) {
    return -1;
  }
  return days;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

class ObservabilityTest : public OneServerTest<TestServer> {
 protected:
  int start(std::vector<std::string> extra = {}) {
    return startServer(serverArgs("fixed", std::move(extra))).port();
  }
};

// Ours first, then the server's leaf and chain (up to the trusted root),
// each in the one sentence form. A resumed handshake verifies nothing: it
// has the chain the session kept, as the server sent it (the leaf alone).
TEST_F(ObservabilityTest, ExpiryWarningsNameOursThenTheServers) {
  const int port = start();
  OptionsPtr o = optionsFor("client-chain.pem");
  // A window longer than any certificate of the test PKI lives.
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_EXPIRY_WARNING_DAYS, 100000), CVSSL_OK);
  const std::regex form(
      "(Our certificate|Our chain's certificate|The server's certificate|"
      "The server's chain certificate) .*CN=[^,]+.* expires in [0-9]+ days "
      "\\([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC\\)");
  for (int call = 0; call < 2; ++call) {  // a full handshake, then a resumed one
    const std::vector<std::string> w = warningsOf(o.get(), port);
    ASSERT_EQ(w.size(), call == 0 ? 4u : 3u) << joined(w);
    for (const std::string& text : w) EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_EQ(w[0].rfind("Our certificate ", 0), 0u) << w[0];
    EXPECT_NE(w[0].find("CN=CV Test Chain Client"), std::string::npos) << w[0];
    EXPECT_NE(w[1].find("CN=CV Test Intermediate CA"), std::string::npos) << w[1];
    EXPECT_EQ(w[2].rfind("The server's certificate ", 0), 0u) << w[2];
    if (call == 0) {
      EXPECT_EQ(w[3].rfind("The server's chain certificate ", 0), 0u) << w[3];
      EXPECT_NE(w[3].find("CN=CV Test CA"), std::string::npos) << w[3];
    }
  }
}

// The window's edge: a certificate with d whole days left warns in a window
// of d + 1 days and not in one of d - 1; 0 turns the warnings off, and the
// default (30 days) says nothing of the test PKI's long-lived certificates.
TEST_F(ObservabilityTest, ExpiryWindow) {
  const int port = start();
  const long left = daysLeft(pkiPath("client.pem"));
  ASSERT_GT(left, 31);
  struct Case {
    long days;  // -1: the default
    size_t ours;
  } cases[] = {{-1, 0}, {0, 0}, {left - 1, 0}, {left + 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("days " + std::to_string(c.days));
    OptionsPtr o = optionsFor("client.pem");
    if (c.days >= 0) {
      ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_EXPIRY_WARNING_DAYS, c.days), CVSSL_OK);
    }
    std::vector<std::string> w = warningsOf(o.get(), port);
    if (c.days <= 0) {
      EXPECT_TRUE(w.empty()) << joined(w);
    }
    // The server's certificates are of the same age: only ours counts here.
    w.erase(std::remove_if(w.begin(), w.end(),
                           [](const std::string& text) { return text.rfind("Our", 0) != 0; }),
            w.end());
    ASSERT_EQ(w.size(), c.ours) << joined(w);
    if (c.ours == 1) {
      EXPECT_NE(w[0].find("Our certificate "), std::string::npos) << w[0];
      EXPECT_NE(w[0].find("expires in " + std::to_string(left) + " days"), std::string::npos)
          << w[0];
    }
  }
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_EXPIRY_WARNING_DAYS, -1),
            CVSSL_E_BAD_OPTION);
}

// The key log's lines: label, the 32-byte client random, the secret.
std::vector<std::string> keyLogLines(const std::string& path, const std::string& label) {
  std::vector<std::string> lines;
  std::istringstream in(fileText(path));
  const std::regex form(label + " [0-9a-f]{64} [0-9a-f]{64,}");
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, form)) lines.push_back(line);
  }
  return lines;
}

TEST_F(ObservabilityTest, KeyLogGetsTheSecretsOfEachConnection) {
  const TempDir dir("cv-keylog");
  const std::string path = dir.path("keys.log");
  writeFile(path, "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  // TLS 1.3: the traffic secrets, for the full handshake and the resumed one.
  int port = start();
  OptionsPtr o = optionsFor("client.pem");
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_KEYLOG_FILE, path.c_str()), CVSSL_OK);
  EXPECT_TRUE(warningsOf(o.get(), port).empty());
  EXPECT_EQ(keyLogLines(path, "CLIENT_TRAFFIC_SECRET_0").size(), 1u) << fileText(path);
  EXPECT_EQ(keyLogLines(path, "CLIENT_HANDSHAKE_TRAFFIC_SECRET").size(), 1u);
  EXPECT_EQ(keyLogLines(path, "SERVER_TRAFFIC_SECRET_0").size(), 1u);
  EXPECT_TRUE(warningsOf(o.get(), port).empty());
  EXPECT_EQ(keyLogLines(path, "CLIENT_TRAFFIC_SECRET_0").size(), 2u) << fileText(path);

  // TLS 1.2: the master secret by client random.
  port = start({"--tls-max", "1.2"});
  writeFile(path, "");
  EXPECT_TRUE(warningsOf(o.get(), port).empty());
  EXPECT_EQ(keyLogLines(path, "CLIENT_RANDOM").size(), 1u) << fileText(path);
  EXPECT_TRUE(keyLogLines(path, "CLIENT_TRAFFIC_SECRET_0").empty());

  // The same options without the key log: nothing more is written.
  const std::string before = fileText(path);
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_KEYLOG_FILE, nullptr), CVSSL_OK);
  EXPECT_TRUE(warningsOf(o.get(), port).empty());
  EXPECT_EQ(fileText(path), before);
}

// A file that others could read, or that is not what its path seems, gets
// no secret, and the reply says why; the transaction itself succeeds.
TEST_F(ObservabilityTest, UnfitKeyLogFilesAreNotUsed) {
  const int port = start();
  const TempDir dir("cv-keylog");
  const std::string target = dir.path("target.log");
  writeFile(target, "");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const std::string link = dir.path("link.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string open = dir.path("open.log");
  writeFile(open, "");
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  const std::string foreign = dir.path("foreign.log");
  writeFile(foreign, "");
  ASSERT_EQ(chmod(foreign.c_str(), 0600), 0);
  const bool canChown = geteuid() == 0 && chown(foreign.c_str(), 12345, 12345) == 0;

  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases = {
      {open, "its mode is 0644, not 0600"},
      {link, "it is a symbolic link"},
      {dir.path("missing.log"), "it does not exist (create it with mode 0600)"},
      {dir.path(""), "Is a directory"},
  };
  if (canChown) {
    cases.push_back({foreign, "it belongs to uid 12345, not to this process's uid 0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OptionsPtr o = optionsFor("client.pem");
    ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_KEYLOG_FILE, c.path.c_str()), CVSSL_OK);
    const std::vector<std::string> w = warningsOf(o.get(), port);
    ASSERT_EQ(w.size(), 1u) << joined(w);
    EXPECT_EQ(w[0], "The key log file " + c.path + " is not used: " + c.why);
  }
  EXPECT_EQ(fileText(open), "");
  EXPECT_EQ(fileText(target), "");
  EXPECT_EQ(fileText(foreign), "");
}

}  // namespace
