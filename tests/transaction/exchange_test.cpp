// cv_send against real servers on loopback: the project's test server in
// its reply modes, and openssl s_server as a peer we did not write.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exchange_helpers.h"
#include "cvssl/cvssl.h"
#include "test_server.h"

namespace {

// Drives cv_send and cv_send_timeout end to end over loopback sockets. A test starts a server in
// some mode, passes its port to the fixture's send(), and compares the text left in the reply
// buffer with an expected reply or error text. The error text names the step that ended the call:
// key file, name lookup, connect, handshake or read. KeptContextTest also changes key files and
// SSL_CERT_FILE between calls of one process. The environment is registered during static
// initialisation, so it is set up before the first test, and GoogleTest owns and deletes it.
const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// Every test checks that the process holds no more descriptors afterwards.
class ExchangeTest : public OneServerTest<TestServer> {
 protected:
  TestServer& start(std::vector<std::string> args) { return startServer(std::move(args)); }

  // Checks the returned pointer and the last buffer byte on every call, so tests only compare
  // text. The checks are EXPECT because ASSERT needs a void function. buffer.back() needs a
  // non-empty buffer, so SmallBuffersAreNeverOverrun calls cv_send directly.
  std::string send(const std::string& request, int port,
                   const std::string& pem = "client.pem",
                   const std::string& host = "localhost", int replySize = 2048,
                   int timeoutMs = 10000) {
    const BufferedReply reply = sendWithBuffer(request, pem, host, port, replySize, timeoutMs);
    EXPECT_EQ(reply.returned, reply.buffer.data());
    EXPECT_EQ(reply.buffer.back(), '\0') << "buffer not terminated";
    return reply.text();
  }
};

TEST_F(ExchangeTest, FixedReplyArrivesExactly) {
  int port = start(serverArgs("fixed")).port();
  EXPECT_EQ(send("<request/>", port), kOkReply);
}

TEST_F(ExchangeTest, SixParameterFormUsesTheSameExchange) {
  int port = start(serverArgs("echo")).port();
  char reply[2048] = {};
  // On char pointers EXPECT_EQ compares addresses, so this proves the caller's own buffer is
  // returned; the text is compared separately below.
  EXPECT_EQ(cv_send("<ping n=\"1\"/>", pkiPath("client.pem").c_str(), "localhost", port,
                    reply, sizeof reply),
            reply);
  EXPECT_STREQ(reply, "<ping n=\"1\"/>");
}

TEST_F(ExchangeTest, IpLiteralHostMatchesIpAddressInCertificate) {
  int port = start(serverArgs("echo")).port();
  EXPECT_EQ(send("<v4/>", port, "client.pem", "127.0.0.1"), "<v4/>");
}

TEST_F(ExchangeTest, Ipv6LoopbackWorks) {
  std::vector<std::string> args = serverArgs("echo", {"--host", "::1"});
  int port = start(args).port();
  EXPECT_EQ(send("<v6/>", port, "client.pem", "::1"), "<v6/>");
}

TEST_F(ExchangeTest, LongReplyIsCutToBufferSizeAndTerminated) {
  int port = start(serverArgs("bytes", {"--bytes", "5000"})).port();
  std::string reply = send("<r/>", port, "client.pem", "localhost", 2048);
  // A 2048-byte buffer holds 2047 reply characters and the terminator.
  ASSERT_EQ(reply.size(), 2047u);
  EXPECT_EQ(reply[0], '<');
  for (size_t i = 1; i < reply.size(); ++i) {
    // After the leading '<' the server repeats the alphabet: index 1 is 'a', 26 is 'z', 27 is 'a'
    // again, and the last one kept, 2046, is 'r' (2045 % 26 = 17). A lost or shifted byte
    // therefore shows.
    ASSERT_EQ(reply[i], static_cast<char>('a' + (i - 1) % 26)) << "at " << i;
  }
}

TEST_F(ExchangeTest, ReplyUpToOneRecordArrivesWhole) {
  int port = start(serverArgs("bytes", {"--bytes", "16384"})).port();
  // 16384 bytes is the most plaintext one TLS record can carry; the buffer has one byte more for
  // the terminator.
  EXPECT_EQ(send("<r/>", port, "client.pem", "localhost", 16385).size(), 16384u);
}

TEST_F(ExchangeTest, OnlyTheFirstRecordIsRead) {
  int port = start(serverArgs("records", {"--records", "3"})).port();
  std::string reply = send("<r/>", port);
  ASSERT_FALSE(reply.empty());
  // The reply must be shorter than the full text and also a prefix of it. Reading on into the
  // second record until the end would fail the first check, starting at a later record the second.
  EXPECT_LT(reply.size(), kOkReply.size());
  EXPECT_EQ(kOkReply.compare(0, reply.size(), reply), 0) << reply;
}

TEST_F(ExchangeTest, LargeRequestIsWrittenWhole) {
  int port = start(serverArgs("echo")).port();
  // The request is 10001 characters, below both the record limit and the 20000-byte reply buffer,
  // so the client's buffer never cuts the echo.
  std::string request = "<" + std::string(10000, 'q');
  // The server echoes what its one read got: at most one record.
  std::string reply = send(request, port, "client.pem", "localhost", 20000);
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(request.compare(0, reply.size(), reply), 0);
}

// Failures that the server's behaviour causes after the handshake.
struct ReplyCase {
  const char* mode;
  // Server arguments added to those for the mode.
  std::vector<std::string> extra;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the mode for a failing row instead
// of the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.mode; }

class ReplyFailureTest : public ExchangeTest,
                         public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyFailureTest, GivesTheStepText) {
  const ReplyCase& c = GetParam();
  int port = start(serverArgs(c.mode, c.extra)).port();
  // The 3000 ms limit matters to the silent row, where nothing else ends the read.
  EXPECT_EQ(send("<request/>", port, "client.pem", "localhost", 2048, 3000), c.expected);
}

// The numbers are SSL_get_error codes: 6 is an orderly TLS close, 5 a failed system call, 2 a read
// still waiting for data. Code 0 means the read itself succeeded, but a single character is too
// short to count as a reply.
INSTANTIATE_TEST_SUITE_P(
    Modes, ReplyFailureTest,
    ::testing::Values(
        ReplyCase{"one-char", {}, errorText("SSL read failed. Error=0")},
        ReplyCase{"close", {}, errorText("SSL read failed. Error=6")},
        ReplyCase{"reset", {}, errorText("SSL read failed. Error=5")},
        ReplyCase{"silent", {}, errorText("SSL read failed. Error=2")},
        ReplyCase{"no-lt", {},
                  errorText("Request rejected by SSL server. Make sure you supplied "
                            "valid certificate.")}),
    [](const ::testing::TestParamInfo<ReplyCase>& p) { return testName(p.param.mode); });

TEST_F(ExchangeTest, SlowServerWithinTheLimitSucceeds) {
  int port = start(serverArgs("delay", {"--delay-ms", "300"})).port();
  EXPECT_EQ(send("<r/>", port, "client.pem", "localhost", 2048, 5000), kOkReply);
}

TEST_F(ExchangeTest, TimeLimitEndsAReadThatNeverCompletes) {
  int port = start(serverArgs("silent")).port();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(send("<r/>", port, "client.pem", "localhost", 2048, 300),
            errorText("SSL read failed. Error=2"));
  // Generous bound: the point is that the call does not wait for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(ExchangeTest, TimeLimitEndsAHandshakeThatNeverStarts) {
  // This peer never speaks TLS. The TCP connect succeeds, so the limit expires in the handshake:
  // the code is 2 as for a stalled read, but the text names the other step.
  int port = start({"--mode", "raw-silent", "--quiet"}).port();
  EXPECT_EQ(send("<r/>", port, "client.pem", "localhost", 2048, 300),
            errorText("Unable to connect to SSL server. SSL_Error=2"));
}

TEST_F(ExchangeTest, RefusedConnectionGivesMinusOne) {
  EXPECT_EQ(send("<r/>", closedPort()),
            errorText("Unable to connect to server. connect() returned=-1"));
}

TEST_F(ExchangeTest, PortOutsideTheTcpRangeIsRefusedNotWrapped) {
  // 65536 + p would reach port p if the value were cut to 16 bits.
  int port = start(serverArgs("fixed")).port();
  // With port 40000, 65536 + port is 105536, whose low 16 bits are 40000 again. The server
  // listening there would then answer with kOkReply instead of the expected error.
  for (int bad : {0, -1, 65536 + port, 65536}) {
    EXPECT_EQ(send("<r/>", bad),
              errorText("Unable to connect to server. connect() returned=-1"))
        << bad;
  }
}

TEST_F(ExchangeTest, UnresolvableHost) {
  for (const char* host : {"no-such-host.invalid", ""}) {
    EXPECT_EQ(send("<r/>", closedPort(), "client.pem", host),
              errorText("Failed to resolve host"))
        << host;
  }
}

TEST_F(ExchangeTest, UnusableKeyFileFailsBeforeAnyConnection) {
  // The server would accept a connection; none of these files gets that far.
  TestServer& server = start(serverArgs("fixed", {"--max-conn", "1"}));
  for (const char* pem : {"does-not-exist.pem", "client-empty.pem", "client-nokey.pem",
                          "client-encrypted.pem", "client.crt"}) {
    // With --max-conn 1, a connection made for any of these files would use up the server's
    // allowance and make the last send fail.
    EXPECT_EQ(send("<r/>", server.port(), pem), errorText("Cannot find/load cert/key file."))
        << pem;
  }
  // The one allowed connection is still there for a good call.
  EXPECT_EQ(send("<r/>", server.port()), kOkReply);
}

// Server certificates the client must refuse at the handshake.
class ServerCertificateTest : public ExchangeTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerCertificateTest, IsRefusedAtTheHandshake) {
  // The parameter picks the certificate the server presents; everything else is as in the passing
  // tests, so the refusal comes from the certificate.
  int port = start(serverArgs("fixed", {}, GetParam())).port();
  EXPECT_EQ(send("<r/>", port),
            errorText("Unable to connect to SSL server. SSL_Error=1"));
}

INSTANTIATE_TEST_SUITE_P(Bad, ServerCertificateTest,
                         ::testing::Values("server-expired", "server-wronghost",
                                           "server-selfsigned", "server-otherca"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so the hyphenated file names must be converted.
                           return testName(p.param);
                         });

TEST_F(ExchangeTest, ServerOfferingOnlyOldTlsIsRefused) {
  for (const char* version : {"1.0", "1.1"}) {
    // Equal minimum and maximum pin the server to one version, leaving nothing newer to negotiate.
    int port = start(serverArgs("fixed", {"--tls-min", version, "--tls-max", version})).port();
    EXPECT_EQ(send("<r/>", port),
              errorText("Unable to connect to SSL server. SSL_Error=1"))
        << version;
  }
}

TEST_F(ExchangeTest, ClientCertificateFromAnotherCaIsRejected) {
  // TLS 1.2 rejects it in the handshake; TLS 1.3 at the first read.
  int port12 = start(serverArgs("fixed", {"--tls-max", "1.2"})).port();
  EXPECT_EQ(send("<r/>", port12, "client-otherca.pem"),
            errorText("Unable to connect to SSL server. SSL_Error=1"));
  // In TLS 1.3 the client completes its side of the handshake before the server has judged its
  // certificate, so the connect step succeeds and the rejection alert surfaces in the read.
  int port13 = start(serverArgs("fixed", {"--tls-min", "1.3"})).port();
  EXPECT_EQ(send("<r/>", port13, "client-otherca.pem"),
            errorText("SSL read failed. Error=1"));
}

TEST_F(ExchangeTest, SmallBuffersAreNeverOverrun) {
  // replySize below 2: nothing beyond the buffer, no network work.
  char guard[4] = {'x', 'y', 'z', 'w'};
  // With size 0 not even a terminator fits, so guard[0] must keep its 'x'. With size 1 the
  // terminator is the only byte written.
  EXPECT_EQ(cv_send("<r/>", "none.pem", "localhost", closedPort(), guard, 0), guard);
  EXPECT_EQ(guard[0], 'x');
  EXPECT_EQ(cv_send("<r/>", "none.pem", "localhost", closedPort(), guard, 1), guard);
  EXPECT_EQ(guard[0], '\0');
  EXPECT_EQ(guard[1], 'y');

  // An error text longer than the buffer is cut and stays terminated.
  char small[12];
  std::memset(small, 'x', sizeof small);
  // Size 10 leaves room for nine characters, exactly "<r_error>", plus the terminator at index 9.
  // Index 10 lies inside the array but beyond the stated size, so its 'x' reveals an overrun.
  cv_send("<r/>", "none.pem", "localhost", closedPort(), small, 10);
  EXPECT_STREQ(small, "<r_error>");
  EXPECT_EQ(small[10], 'x');

  EXPECT_EQ(cv_send("<r/>", "none.pem", "localhost", 1, nullptr, 2048), nullptr);
}

// Contexts are kept between calls; every change to what they were made from
// must show at the very next call.
class KeptContextTest : public ExchangeTest {
 protected:
  // The process id and test name keep directories apart when tests run in parallel processes.
  void SetUp() override {
    ExchangeTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("cvssl-kept-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The environment belongs to the whole process. Without this, later tests would inherit
    // another CA or a path into the directory deleted next.
    setenv("SSL_CERT_FILE", pkiPath("ca.pem").c_str(), 1);
    std::filesystem::remove_all(dir_);
    ExchangeTest::TearDown();
  }
  // Copies over any earlier file of that name, so a test can change the content while the path
  // stays the same.
  std::string place(const std::string& pkiFile, const std::string& as) {
    std::filesystem::path to = dir_ / as;
    std::filesystem::copy_file(pkiPath(pkiFile), to,
                               std::filesystem::copy_options::overwrite_existing);
    return to.string();
  }
  std::filesystem::path dir_;
};

// Covers both directions: the server refusing the client's certificate under TLS 1.2, and the
// client refusing a server whose CA it does not trust.
const std::string kHandshakeRefused = errorText("Unable to connect to SSL server. SSL_Error=1");
const std::string kKeyFileFailed = errorText("Cannot find/load cert/key file.");

TEST_F(KeptContextTest, ChangedOrDeletedKeyFileShowsAtTheNextCall) {
  // TLS 1.2 so that a refused client certificate fails the handshake.
  int port = start(serverArgs("fixed", {"--tls-max", "1.2"})).port();
  std::string pem = place("client.pem", "me.pem");
  EXPECT_EQ(send("<r/>", port, pem), kOkReply);
  // Same path, other certificate: a context looked up by path alone would still send the old one
  // and get kOkReply.
  place("client-otherca.pem", "me.pem");
  EXPECT_EQ(send("<r/>", port, pem), kHandshakeRefused);
  std::filesystem::remove(pem);
  EXPECT_EQ(send("<r/>", port, pem), kKeyFileFailed);
  // The failure just seen must not be remembered either; once the file is back, the call works
  // again.
  place("client.pem", "me.pem");
  EXPECT_EQ(send("<r/>", port, pem), kOkReply);
  // Ten bytes cannot hold a PEM key or certificate. The file still exists, so checking for its
  // presence alone would miss this change.
  std::filesystem::resize_file(pem, 10);
  EXPECT_EQ(send("<r/>", port, pem), kKeyFileFailed);
}

TEST_F(KeptContextTest, ChangedTrustShowsAtTheNextCall) {
  int port = start(serverArgs("fixed")).port();
  EXPECT_EQ(send("<r/>", port), kOkReply);
  // Only the variable changes here; the server and the client's key file stay as they were.
  setenv("SSL_CERT_FILE", pkiPath("other-ca.pem").c_str(), 1);
  EXPECT_EQ(send("<r/>", port), kHandshakeRefused);

  // The same variable, a file whose content changes.
  std::string trust = place("ca.pem", "trust.pem");
  setenv("SSL_CERT_FILE", trust.c_str(), 1);
  EXPECT_EQ(send("<r/>", port), kOkReply);
  // Now the variable keeps its value and only the file behind it changes, so comparing the path
  // would not be enough.
  place("other-ca.pem", "trust.pem");
  EXPECT_EQ(send("<r/>", port), kHandshakeRefused);
  place("ca.pem", "trust.pem");
  EXPECT_EQ(send("<r/>", port), kOkReply);
}

TEST_F(ExchangeTest, CallsFromSeveralThreadsAtOnce) {
  int port = start(serverArgs("echo")).port();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  const int kThreads = 6, kCalls = 8;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each of the 48 requests is unique, such as "<t2 i5/>", so a reply delivered to the wrong
        // call is not counted as good.
        std::string request = "<t" + std::to_string(t) + " i" + std::to_string(i) + "/>";
        char reply[256] = {};
        cv_send_timeout(request.c_str(), pkiPath("client.pem").c_str(), "localhost", port,
                        reply, sizeof reply, 10000);
        if (request == reply) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST_F(ExchangeTest, WorksWithAServerWeDidNotWrite) {
  // -Verify makes the client certificate mandatory, and -naccept 1 ends the server after one
  // connection, so its log can be collected at exit.
  OpensslServer server({"-rev", "-naccept", "1", "-cert", pkiPath("server.pem"), "-key",
                        pkiPath("server.key"), "-CAfile", pkiPath("ca.pem"), "-Verify", "1"});
  // -rev sends each line back reversed.
  const std::string reply = send(">olleh<\n", server.port());
  // Only the first seven characters are compared, which leaves out any line ending. The log is
  // fetched only if the check fails, because GoogleTest evaluates the streamed message only then.
  EXPECT_EQ(reply.substr(0, 7), "<hello>") << server.logAtExit(std::chrono::seconds(10));
}

}  // namespace
