// The certificate matrix: server certificates, chains, key exchanges and
// protocol versions that cv_send must refuse or accept, and the client
// certificate files it must present or refuse. The server is openssl
// s_server on loopback, a peer nobody here wrote; each row is one server
// with one connection.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "exchange_helpers.h"
#include "cvssl/cvssl.h"
#include "test_server.h"

namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kHandshakeRefused = errorText("Unable to connect to SSL server. SSL_Error=1");
const std::string kReadFailed = errorText("SSL read failed. Error=1");
const std::string kKeyFileFailed = errorText("Cannot find/load cert/key file.");

// s_server -rev sends each line back reversed, ending in a newline.
const char kRequest[] = ">olleh<\n";
const std::string kReply = "<hello>\n";

// What s_server prints when a client names a server (with -servername set).
const char kSniLine[] = "Hostname in TLS extension: ";

constexpr auto kServerTimeout = std::chrono::seconds(10);
constexpr int kCallTimeoutMs = 10000;

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);


// s_server options for a certificate of the test PKI, with more options.
Args cert(const std::string& name, Args more = {}) {
  Args args = {"-cert", pkiPath(name + ".pem"), "-key", pkiPath(name + ".key")};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One `openssl s_server` on 127.0.0.1 for one connection (-naccept 1),
// answering with -rev and requiring a client certificate from the test CA,
// with the row's options after these. Every test checks that the process
// holds no more descriptors afterwards.
class CertMatrixTest : public OneServerTest<OpensslServer> {
 protected:
  OpensslServer& start(const Args& options) {
    Args args = {"-naccept", "1", "-rev", "-Verify", "1", "-verify_return_error",
                 "-CAfile", pkiPath("ca.pem")};
    args.insert(args.end(), options.begin(), options.end());
    return startServer(args);
  }

  // Everything the server printed, read once it has ended after its one
  // connection (or after 10 s, noted in the text).
  static std::string logOf(OpensslServer& server) { return server.logAtExit(kServerTimeout); }

  static std::string send(int port, const std::string& pem, const std::string& host) {
    return sendWithBuffer(kRequest, pem, host, port, 2048, kCallTimeoutMs).text();
  }
};

// ---------------------------------------------------------------------------
// Server certificates and what the server offers.

struct ServerCase {
  const char* name;
  Args server;          // s_server options: certificate, chain, versions, ciphers
  const char* host;     // the host cv_send is given
  std::string expected;  // the reply, or the step's text
  // Text the server's log must hold, so that a row passes for its own
  // reason: for a refusal, the alert the client sent (or the server's own
  // finding when the client offered nothing it could take); for some
  // successes, the SNI the server got.
  const char* logHas;
  const char* logLacks = "";  // text the server's log must not hold
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerCertificateTest : public CertMatrixTest,
                              public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerCertificateTest, GivesTheExpectedResult) {
  const ServerCase& c = GetParam();
  OpensslServer& server = start(c.server);
  EXPECT_EQ(send(server.port(), "client.pem", c.host), c.expected) << logOf(server);
  const std::string log = logOf(server);
  if (*c.logHas != '\0') {
    EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
  }
  if (*c.logLacks != '\0') {
    EXPECT_EQ(log.find(c.logLacks), std::string::npos) << log;
  }
}

// Lets a server use what the security level of this platform refuses, so
// that the refusal under test is the client's.
const char kAnyStrength[] = "DEFAULT:@SECLEVEL=0";
// With a second context for "localhost", s_server logs the SNI it gets.
const Args kLogSni = {"-servername", "localhost", "-cert2", pkiPath("server.pem"),
                      "-key2", pkiPath("server.key")};

// The client's alerts, as s_server logs them.
const char kAlertExpired[] = "alert certificate expired";        // 45
const char kAlertBadCertificate[] = "alert bad certificate";     // 42
const char kAlertUnknownCa[] = "alert unknown ca";               // 48
const char kAlertUnsupported[] = "alert unsupported certificate";  // 43
const char kAlertHandshake[] = "alert handshake failure";        // 40

INSTANTIATE_TEST_SUITE_P(
    Refused, ServerCertificateTest,
    ::testing::Values(
        ServerCase{"expired_leaf", cert("server-expired"), "localhost", kHandshakeRefused,
                   kAlertExpired},
        ServerCase{"not_yet_valid", cert("server-notyet"), "localhost", kHandshakeRefused,
                   kAlertBadCertificate},
        ServerCase{"wrong_host", cert("server-wronghost"), "localhost", kHandshakeRefused,
                   kAlertBadCertificate},
        ServerCase{"self_signed", cert("server-selfsigned"), "localhost", kHandshakeRefused,
                   kAlertUnknownCa},
        ServerCase{"untrusted_root", cert("server-otherca"), "localhost", kHandshakeRefused,
                   kAlertUnknownCa},
        // Without -cert_chain s_server sends what it can build from its own
        // trust (the test CA alone): the leaf without its issuer.
        ServerCase{"missing_intermediate", cert("server-chain"), "localhost",
                   kHandshakeRefused, kAlertUnknownCa},
        ServerCase{"expired_intermediate",
                   cert("server-intexpired", {"-cert_chain", pkiPath("int-ca-expired.pem")}),
                   "localhost", kHandshakeRefused, kAlertExpired},
        // The issuing leaf may not sign certificates, so no chain is found.
        ServerCase{"leaf_signed_by_a_leaf",
                   cert("server-byleaf", {"-cert_chain", pkiPath("server.pem")}),
                   "localhost", kHandshakeRefused, kAlertUnknownCa},
        ServerCase{"sha1_signature", cert("server-sha1", {"-cipher", kAnyStrength}),
                   "localhost", kHandshakeRefused, kAlertBadCertificate},
        ServerCase{"rsa1024_key", cert("server-rsa1024", {"-cipher", kAnyStrength}),
                   "localhost", kHandshakeRefused, kAlertBadCertificate},
        // TLS 1.2 with finite-field DHE only, over a 1024-bit group.
        ServerCase{"dh1024_key_exchange",
                   cert("server", {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0",
                                   "-dhparam", pkiPath("dh1024.pem")}),
                   "localhost", kHandshakeRefused, kAlertHandshake},
        // The client offers nothing these servers take; the server ends
        // the handshake with an alert of its own.
        ServerCase{"only_tls1_0", cert("server", {"-tls1", "-cipher", kAnyStrength}),
                   "localhost", kHandshakeRefused, "unsupported protocol"},
        ServerCase{"only_tls1_1", cert("server", {"-tls1_1", "-cipher", kAnyStrength}),
                   "localhost", kHandshakeRefused, "unsupported protocol"},
        ServerCase{"null_ciphers", cert("server", {"-tls1_2", "-cipher", "eNULL:@SECLEVEL=0"}),
                   "localhost", kHandshakeRefused, "no shared cipher"},
        ServerCase{"anonymous_ciphers",
                   cert("server", {"-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"}), "localhost",
                   kHandshakeRefused, "no shared cipher"},
        ServerCase{"client_auth_only_eku", cert("server-clientauth"), "localhost",
                   kHandshakeRefused, kAlertUnsupported},
        ServerCase{"ip_host_against_dns_only_names", cert("server-dnsonly"), "127.0.0.1",
                   kHandshakeRefused, kAlertBadCertificate}),
    [](const ::testing::TestParamInfo<ServerCase>& p) { return testName(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Accepted, ServerCertificateTest,
    ::testing::Values(
        ServerCase{"name_host_sends_sni", cert("server", kLogSni), "localhost", kReply,
                   "Hostname in TLS extension: \"localhost\""},
        ServerCase{"full_chain", cert("server-chain", {"-cert_chain", pkiPath("int-ca.pem")}),
                   "localhost", kReply, ""},
        ServerCase{"two_level_chain",
                   cert("server-chain2",
                        {"-cert_chain", pkiPath("server-chain2-intermediates.pem")}),
                   "localhost", kReply, ""},
        // The leaf always goes first (OpenSSL sends it so, and TLS requires
        // it); "reversed" is the order of the intermediates after it: the
        // one next to the root first, then the one that issued the leaf.
        ServerCase{"chain_in_reversed_order",
                   cert("server-chain2",
                        {"-cert_chain", pkiPath("server-chain2-intermediates-reversed.pem")}),
                   "localhost", kReply, ""},
        ServerCase{"ecdsa_p256_leaf", cert("server-ecdsa"), "localhost", kReply, ""},
        ServerCase{"san_only_without_common_name", cert("server-nocn"), "localhost", kReply,
                   ""},
        // An IP literal is checked against the IP addresses of the
        // certificate and never sent as a server name.
        ServerCase{"ip_literal_host_without_sni", cert("server", kLogSni), "127.0.0.1", kReply,
                   "", kSniLine},
        ServerCase{"upper_case_host", cert("server", kLogSni), "LOCALHOST", kReply,
                   "Hostname in TLS extension: \"LOCALHOST\""}),
    [](const ::testing::TestParamInfo<ServerCase>& p) { return testName(p.param.name); });

// ---------------------------------------------------------------------------
// Client certificates, under TLS 1.2 and TLS 1.3. A TLS 1.3 client has
// finished its part of the handshake before the server judges its
// certificate, so a refusal surfaces at the first read instead.

struct ClientCase {
  const char* name;
  const char* pem;  // the file cv_send is given
  std::string tls12;  // expected under TLS 1.2
  std::string tls13;  // expected under TLS 1.3
  const char* logHas;  // what the server's log must hold; "" when it is never contacted
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientCertificateTest
    : public CertMatrixTest,
      public ::testing::WithParamInterface<std::tuple<ClientCase, const char*>> {};

TEST_P(ClientCertificateTest, GivesTheExpectedResult) {
  const ClientCase& c = std::get<0>(GetParam());
  const std::string version = std::get<1>(GetParam());
  OpensslServer& server = start(cert("server", {version}));
  const std::string& expected = version == "-tls1_2" ? c.tls12 : c.tls13;
  EXPECT_EQ(send(server.port(), c.pem, "localhost"), expected);
  if (*c.logHas != '\0') {
    const std::string log = logOf(server);
    EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ClientCertificateTest,
    ::testing::Combine(
        ::testing::Values(
            ClientCase{"accepted", "client.pem", kReply, kReply, "CONNECTION ESTABLISHED"},
            ClientCase{"other_ca", "client-otherca.pem", kHandshakeRefused, kReadFailed,
                       "unable to get local issuer certificate"},
            ClientCase{"expired", "client-expired.pem", kHandshakeRefused, kReadFailed,
                       "certificate has expired"},
            // A key and a certificate that are not a pair make a broken key
            // file, refused before any connection.
            ClientCase{"key_not_matching", "client-mismatch.pem", kKeyFileFailed,
                       kKeyFileFailed, ""},
            ClientCase{"empty_file", "client-empty.pem", kKeyFileFailed, kKeyFileFailed, ""},
            ClientCase{"missing_file", "does-not-exist.pem", kKeyFileFailed, kKeyFileFailed,
                       ""},
            ClientCase{"encrypted_key", "client-encrypted.pem", kKeyFileFailed,
                       kKeyFileFailed, ""}),
        ::testing::Values("-tls1_2", "-tls1_3")),
    [](const ::testing::TestParamInfo<std::tuple<ClientCase, const char*>>& p) {
      return testName(std::string(std::get<0>(p.param).name) + std::get<1>(p.param));
    });

// A folder of the test's own that every user may enter, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-certs.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A copy of a test PKI file in the folder, with the given mode.
  std::string copy(const std::string& pkiFile, const std::string& as, unsigned mode) const {
    const std::filesystem::path to = path_ / as;
    std::filesystem::copy_file(pkiPath(pkiFile), to);
    std::filesystem::permissions(to, std::filesystem::perms(mode));
    return to.string();
  }

 private:
  std::filesystem::path path_;
};

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST_F(CertMatrixTest, UnreadableKeyFileFails) {
  // Root reads a file whatever its mode, so the calls run in a child that
  // gives up root first. A readable copy beside the unreadable one shows
  // that only the mode makes the difference.
  TempDir dir;
  const std::string unreadable = dir.copy("client.pem", "unreadable.pem", 0);
  const std::string readable = dir.copy("client.pem", "readable.pem", 0644);
  const int port = closedPort();
  const std::string skipMark = "skip: ";

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    FAIL() << "fork: " << std::strerror(errno);
  }
  if (pid == 0) {
    close(out[0]);
    const uid_t nobody = 65534;
    std::string result;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      result = skipMark + "cannot give up root: " + std::strerror(errno);
    } else if (access(unreadable.c_str(), R_OK) == 0) {
      result = skipMark + "this process reads files of mode 000";
    } else {
      result = send(port, unreadable, "localhost") + "\n" + send(port, readable, "localhost");
    }
    writeAll(out[1], result);
    _exit(0);
  }
  close(out[1]);
  std::string result;
  const bool ended = readAll(out[0], result, Clock::now() + kServerTimeout);
  close(out[0]);
  if (!ended) kill(pid, SIGKILL);
  waitChild(pid);
  ASSERT_TRUE(ended) << "the child did not finish";
  if (result.rfind(skipMark, 0) == 0) GTEST_SKIP() << result.substr(skipMark.size());
  EXPECT_EQ(result, kKeyFileFailed + "\n" +
                        errorText("Unable to connect to server. connect() returned=-1"));
}

TEST_F(CertMatrixTest, EncryptedKeyFailsAtOnceOnATerminal) {
  // OpenSSL's default for an encrypted key is to ask for the pass-phrase
  // on the controlling terminal and wait. The call runs in a child whose
  // controlling terminal is a pseudo-terminal that nobody types into; it
  // must come back with its text, and nothing may be asked on the terminal.
  const int port = closedPort();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    FAIL() << "forkpty: " << std::strerror(errno);
  }
  if (pid == 0) {
    close(out[0]);
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    writeAll(out[1], tty >= 0 ? send(port, "client-encrypted.pem", "localhost")
                              : std::string("no controlling terminal"));
    _exit(0);
  }
  close(out[1]);

  std::string result;
  std::string shown;  // what the child wrote on its terminal
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  bool resultOpen = true;
  bool terminalOpen = true;
  while (resultOpen && msLeft(deadline) > 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {terminalOpen ? terminal : -1, POLLIN, 0}};
    if (poll(fds, 2, msLeft(deadline)) <= 0) continue;
    if (fds[0].revents != 0) resultOpen = readSome(out[0], result, deadline);
    if (fds[1].revents != 0) terminalOpen = readSome(terminal, shown, deadline);
  }
  if (resultOpen) kill(pid, SIGKILL);
  waitChild(pid);
  // Whatever the child left on its terminal is still there to read.
  if (terminalOpen) readAll(terminal, shown, Clock::now() + std::chrono::seconds(1));
  close(out[0]);
  close(terminal);

  EXPECT_FALSE(resultOpen) << "still waiting after 5 s; the terminal shows: " << shown;
  EXPECT_EQ(result, kKeyFileFailed);
  EXPECT_EQ(shown, "");
}

}  // namespace
