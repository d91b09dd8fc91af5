// Tests of the test helpers themselves: TestServer starts, reports and reaps
// cv_test_server, and the server answers a real TLS client as its modes say.

#include "test_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A TCP socket connected to 127.0.0.1:port, closed when it goes.
class Socket {
 public:
  explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Exchange {
  bool handshake = false;
  int readStatus = -1;  // SSL_get_error of the one read
  std::string reply;    // what that read delivered
};

// One exchange as the transaction client makes it: handshake with the
// server's certificate checked against the test CA and "localhost", one
// request written, one read.
Exchange exchange(int port, const std::string& clientPem, int maxVersion = 0) {
  Exchange result;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return result;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), pkiPath("ca.pem").c_str(), nullptr);
  if (maxVersion != 0) {
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    SSL_CTX_set_security_level(ctx.get(), 0);  // TLS 1.0 needs it
  }
  if (!clientPem.empty()) {
    SSL_CTX_use_PrivateKey_file(ctx.get(), pkiPath(clientPem).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_certificate_file(ctx.get(), pkiPath(clientPem).c_str(), SSL_FILETYPE_PEM);
  }
  Socket sock(port);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (sock.fd() < 0 || !ssl) return result;
  SSL_set1_host(ssl.get(), "localhost");
  SSL_set_fd(ssl.get(), sock.fd());
  result.handshake = SSL_connect(ssl.get()) == 1;
  if (result.handshake) {
    const std::string request = "<request id=\"7\"/>";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    std::vector<char> buffer(65536);
    const int got = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    result.readStatus = SSL_get_error(ssl.get(), got);
    if (got > 0) result.reply.assign(buffer.data(), static_cast<size_t>(got));
  }
  ERR_clear_error();
  return result;
}

std::vector<std::string> tlsArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--cert", pkiPath("server.pem"), "--key", pkiPath("server.key"),
                                   "--ca", pkiPath("ca.pem"), "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(TestServer, StartsReportsItsPortAndIsReapedWithoutLeaks) {
  const int fdsBefore = openFdCount();
  pid_t pid = 0;
  {
    TestServer server({"--mode", "raw-close", "--quiet"});
    pid = server.pid();
    ASSERT_GT(server.port(), 0);
    Socket sock(server.port());
    EXPECT_GE(sock.fd(), 0) << "the reported port does not accept connections";
    EXPECT_EQ(server.stop(), 0) << "SIGTERM should end the server with status 0";
  }
  // Reaped, not left as a zombie, and every descriptor is closed again.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(TestServer, KeepsTheTestsDescriptorsOutOfTheServer) {
  const int stray = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 0);
  TestServer server({"--mode", "raw-silent", "--quiet"});
  const std::string fdDir = "/proc/" + std::to_string(server.pid()) + "/fd/";
  for (int fd = 1; fd < 64; ++fd) {
    char target[PATH_MAX] = {};
    if (readlink((fdDir + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0) {
      EXPECT_STRNE(target, "/dev/null") << "descriptor " << fd << " leaked into the server";
    }
  }
  close(stray);
}

TEST(TestServer, ThrowsWithTheReasonWhenTheServerCannotStart) {
  const int fdsBefore = openFdCount();
  try {
    TestServer server({"--mode", "fixed", "--quiet"});  // TLS without --cert/--key
    FAIL() << "a server without a certificate should not start";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("exit status 2"), std::string::npos) << e.what();
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(TestServer, ReapsAServerThatEndsByItself) {
  TestServer server({"--mode", "raw-close", "--max-conn", "1", "--quiet"});
  {
    Socket sock(server.port());
    ASSERT_GE(sock.fd(), 0);
    ASSERT_EQ(send(sock.fd(), "hello", 5, MSG_NOSIGNAL), 5);
    char byte = 0;
    EXPECT_EQ(recv(sock.fd(), &byte, 1, 0), 0) << "raw-close should close without a word";
  }
  EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)), 0);
}

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  std::string reply;  // what the client's one read delivers
  int readStatus;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ServerMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ServerMode, AnswersOneReadAsTheModeSays) {
  const ModeCase& c = GetParam();
  TestServer server(tlsArgs(c.args));
  const Exchange result = exchange(server.port(), "client.pem");
  ASSERT_TRUE(result.handshake);
  EXPECT_EQ(result.readStatus, c.readStatus);
  EXPECT_EQ(result.reply, c.reply);
}

std::string pattern(size_t size) {
  std::string text(size, '<');
  for (size_t i = 1; i < size; ++i) text[i] = static_cast<char>('a' + (i - 1) % 26);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ServerMode,
    ::testing::Values(
        ModeCase{"fixed", {}, "<reply status=\"ok\"/>", SSL_ERROR_NONE},
        ModeCase{"reply", {"--reply", "<r>x</r>"}, "<r>x</r>", SSL_ERROR_NONE},
        ModeCase{"echo", {"--mode", "echo"}, "<request id=\"7\"/>", SSL_ERROR_NONE},
        ModeCase{"one_char", {"--mode", "one-char"}, "<", SSL_ERROR_NONE},
        ModeCase{"no_lt", {"--mode", "no-lt"}, "rejected", SSL_ERROR_NONE},
        ModeCase{"close", {"--mode", "close"}, "", SSL_ERROR_ZERO_RETURN},
        // One write of 40000 bytes arrives as records of at most 16384.
        ModeCase{"bytes", {"--mode", "bytes", "--bytes", "40000"}, pattern(16384), SSL_ERROR_NONE},
        ModeCase{"records", {"--mode", "records", "--records", "3", "--reply", "<abcdefgh>"},
                 "<ab", SSL_ERROR_NONE},
        ModeCase{"delay", {"--mode", "delay", "--delay-ms", "50"}, "<reply status=\"ok\"/>",
                 SSL_ERROR_NONE}),
    [](const ::testing::TestParamInfo<ModeCase>& mode) { return std::string(mode.param.name); });

TEST(TestServerTls, AcceptsTheTransactionClientsTls10ByDefault) {
  TestServer server(tlsArgs({}));
  const Exchange result = exchange(server.port(), "client.pem", TLS1_VERSION);
  ASSERT_TRUE(result.handshake);
  EXPECT_EQ(result.reply, "<reply status=\"ok\"/>");
}

TEST(TestServerTls, RefusesClientsWithoutAnAcceptedCertificate) {
  TestServer server(tlsArgs({}));
  for (const char* pem : {"", "client-otherca.pem", "client-expired.pem"}) {
    SCOPED_TRACE(std::string("client PEM: ") + pem);
    const Exchange result = exchange(server.port(), pem);
    // Under TLS 1.3 the refusal arrives after the client's handshake is done.
    EXPECT_TRUE(result.reply.empty());
    EXPECT_NE(result.readStatus, SSL_ERROR_NONE);
  }
}

}  // namespace
