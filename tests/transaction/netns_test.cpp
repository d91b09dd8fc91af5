// cv_send where the network misbehaves: an address that swallows every
// packet, and a name server that never answers. The tests change the
// network and the resolver's files, so they run only in a network and mount
// namespace of their own: ctest starts this program through
// `unshare --net --mount` with CV_PRIVATE_NAMESPACES=1 (see CMakeLists.txt).
// Nothing leaves the namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_files.h"
#include "test_server.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// An address of the namespace's own that is routed to a veth pair with a
// fixed neighbour entry, so that packets to it leave and are never answered.
constexpr char kBlackHole[] = "fd00:c5::1";

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class PrivateNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("CV_PRIVATE_NAMESPACES") == nullptr) return;
    run("ip link set lo up");
    run("ip link add cvblack0 type veth peer name cvblack1");
    run("ip link set cvblack0 up && ip link set cvblack1 up");
    run(std::string("ip -6 addr add fd00:c5::2/64 dev cvblack0 nodad"));
    run(std::string("ip -6 neigh replace ") + kBlackHole +
        " lladdr 02:00:00:00:c5:01 dev cvblack0 nud permanent");
    // "localhost" resolves to the black hole first, then to 127.0.0.1.
    ASSERT_EQ(
        overlayEtcFile("hosts", std::string(kBlackHole) + " localhost\n127.0.0.1 localhost\n"),
        "");
    ASSERT_EQ(overlayEtcFile("nsswitch.conf", "hosts: files dns\n"), "");
    ASSERT_EQ(overlayEtcFile("resolv.conf", "nameserver 127.0.0.1\n"), "");
  }

  void SetUp() override {
    if (std::getenv("CV_PRIVATE_NAMESPACES") == nullptr) {
      GTEST_SKIP() << "needs a private network and mount namespace (ctest netns_test)";
    }
  }
};

// The resolver's answer starts with the silent address: connecting must not
// wait for it longer than the attempt delay before trying the next one.
TEST_F(PrivateNetworkTest, SilentFirstAddressDoesNotEatTheTimeLimit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "443", &hints, &found), 0);
  ASSERT_EQ(found->ai_family, AF_INET6) << "the resolver should give the black hole first";
  freeaddrinfo(found);

  TestServer server(serverArgs("echo", {"--host", "127.0.0.1"}));
  for (int i = 0; i < 3; ++i) {
    const auto start = steady_clock::now();
    const BufferedReply out =
        sendWithBuffer("<dual/>", "client.pem", "localhost", server.port(), 2048, 3000);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(out.text(), "<dual/>");
    EXPECT_LT(elapsed.count(), 1000) << "call " << i;
  }
}

// Only the black hole: the whole limit, then the connect text.
TEST_F(PrivateNetworkTest, OnlySilentAddressFailsAtTheLimit) {
  const auto start = steady_clock::now();
  const BufferedReply out = sendWithBuffer("<x/>", "client.pem", kBlackHole, 4433, 2048, 1000);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  EXPECT_EQ(out.text(), errorText("Unable to connect to server. connect() returned=-1"));
  EXPECT_GE(elapsed.count(), 900);
  EXPECT_LT(elapsed.count(), 1500);
}

// A name server that takes every query and never answers: resolving ends
// with the time limit, not with the resolver's own retries.
TEST_F(PrivateNetworkTest, SilentNameServerEndsAtTheLimit) {
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (int timeoutMs : {1000, 300}) {
    const auto start = steady_clock::now();
    const BufferedReply out =
        sendWithBuffer("<x/>", "client.pem", "tx.silent.test", 443, 2048, timeoutMs);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(out.text(), errorText("Failed to resolve host"));
    EXPECT_GE(elapsed.count(), timeoutMs - 100);
    EXPECT_LT(elapsed.count(), timeoutMs + 500) << "limit " << timeoutMs << " ms";
  }
  close(udp);
}

// With neither SSL_CERT_FILE nor SSL_CERT_DIR set, the system's locations
// are used: the hashed directory is searched first and the bundle file is
// read only when the directory lacks an issuer. Both still count: a CA only
// in the directory and a CA only in the file are trusted, one in neither is
// not. The test puts its own directory and file in the system's places.
TEST_F(PrivateNetworkTest, DefaultTrustFindsCasInTheDirectoryAndInTheFile) {
  const TempDir temp("cv-default-certs");
  const std::string dir = temp.path("certs");
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir + " && cp " + pkiPath("ca.pem") +
                         " " + dir + "/test-ca.pem && openssl rehash " + dir + " 2>/dev/null && rm " +
                         dir + "/test-ca.pem && cp " + pkiPath("other-ca.pem") + " " + dir +
                         "/ca-certificates.crt")
                            .c_str()),
            0);
  // The directory's hash links point at a file that is gone: copy the CA
  // under its link name instead.
  ASSERT_EQ(std::system(("cd " + dir + " && for l in *.0; do cp --remove-destination " +
                         pkiPath("ca.pem") + " \"$l\"; done")
                            .c_str()),
            0);
  const char* certDir = X509_get_default_cert_dir();
  const char* certFile = X509_get_default_cert_file();
  ASSERT_EQ(mount(dir.c_str(), certDir, nullptr, MS_BIND, nullptr), 0) << certDir;
  // The bundle file, wherever it lies (on Debian it is inside the
  // directory just replaced).
  ASSERT_EQ(mount((dir + "/ca-certificates.crt").c_str(), certFile, nullptr, MS_BIND, nullptr), 0)
      << certFile;
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");

  struct Case {
    const char* serverCert;
    bool trusted;
  };
  for (const Case& c : {Case{"server", true}, Case{"server-otherca", true},
                        Case{"server-selfsigned", false}}) {
    TestServer server(serverArgs("fixed", {"--host", "127.0.0.1"}, c.serverCert));
    const BufferedReply out =
        sendWithBuffer("<x/>", "client.pem", "127.0.0.1", server.port(), 2048, 3000);
    EXPECT_EQ(out.text(), c.trusted ? kOkReply
                                    : errorText("Unable to connect to SSL server. SSL_Error=1"))
        << c.serverCert;
  }
  setenv("SSL_CERT_FILE", pkiPath("ca.pem").c_str(), 1);
  // The folder of the test goes at its end: first the mounts that show it.
  EXPECT_EQ(umount2(certFile, MNT_DETACH), 0) << certFile;
  EXPECT_EQ(umount2(certDir, MNT_DETACH), 0) << certDir;
}

}  // namespace

namespace {

// A counter of the namespace's TCP stack (/proc/net/netstat, "TcpExt:").
long tcpExtCounter(const std::string& name) {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::stol(value);
    }
  }
  return -1;
}

struct Sent {
  int code;
  int requestSent;
  int mayHaveArrived;
  std::string body;
};

Sent sendFastOpen(int port) {
  cvssl_options* o = cvssl_options_new();
  EXPECT_EQ(cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, pkiPath("client.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o, CVSSL_OPT_TIMEOUT_MS, 3000), CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o, CVSSL_OPT_TCP_FAST_OPEN, 1), CVSSL_OK);
  cvssl_reply* reply = nullptr;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  Sent out{cvssl_send(o, "127.0.0.1", port, "<tfo/>", 6, &reply, &failure), -1, -1, ""};
  if (reply != nullptr) {
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    out.body.assign(reinterpret_cast<const char*>(body), len);
    cvssl_reply_free(reply);
  } else {
    out.requestSent = failure.request_sent;
    out.mayHaveArrived = failure.may_have_arrived;
  }
  cvssl_options_free(o);
  return out;
}

}  // namespace

// With Fast Open the first connection gets a cookie and later ones carry
// the ClientHello in their SYN; a server without Fast Open is reached all
// the same; and once a cookie makes connect() succeed at once, a port where
// nothing listens is still a connect failure with nothing sent.
TEST_F(PrivateNetworkTest, FastOpenSavesTheRoundTripAndFallsBackWhereRefused) {
  {
    // This namespace's own setting: client and server Fast Open.
    std::ofstream setting("/proc/sys/net/ipv4/tcp_fastopen");
    setting << "3\n";
    setting.close();
    ASSERT_TRUE(setting) << "cannot set net.ipv4.tcp_fastopen in the namespace";
  }
  {
    TestServer server(serverArgs("echo", {"--fast-open", "--stateful-tickets"}));
    const long before = tcpExtCounter("TCPFastOpenActive");
    ASSERT_GE(before, 0);
    for (int i = 0; i < 3; ++i) {
      const Sent out = sendFastOpen(server.port());
      EXPECT_EQ(out.code, CVSSL_OK) << "call " << i;
      EXPECT_EQ(out.body, "<tfo/>") << "call " << i;
    }
    EXPECT_EQ(tcpExtCounter("TCPFastOpenActive") - before, 2)
        << "the SYN of the second and third connections carries data";
  }
  {
    TestServer plain(serverArgs("echo"));
    const Sent out = sendFastOpen(plain.port());
    EXPECT_EQ(out.code, CVSSL_OK);
    EXPECT_EQ(out.body, "<tfo/>");
  }
  const Sent refused = sendFastOpen(closedPort());
  EXPECT_EQ(refused.code, CVSSL_E_CONNECT);
  EXPECT_EQ(refused.requestSent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(refused.mayHaveArrived, 0);
}
