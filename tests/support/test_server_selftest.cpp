// Tests of the test helpers themselves: the launcher starts, reports and
// reaps cv_test_server and openssl s_server, and cv_test_server answers a
// real TLS client as its modes say.

#include "test_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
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
    // The server's own reason comes along from its standard error.
    EXPECT_NE(std::string(e.what()).find("TLS modes need --cert and --key"), std::string::npos)
        << e.what();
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

TEST(TestServer, CapturesTheServersLog) {
  // Without --quiet the server logs each connection on standard error.
  TestServer talkative({"--cert", pkiPath("server.pem"), "--key", pkiPath("server.key")});
  ASSERT_TRUE(exchange(talkative.port(), "").handshake);
  EXPECT_EQ(talkative.stop(), 0);
  EXPECT_NE(talkative.log().find("cv_test_server: connection 1: handshake done"),
            std::string::npos)
      << talkative.log();
}

// A TLS 1.3 client of the test CA that counts the session tickets it gets.
class Tls13Client {
 public:
  explicit Tls13Client(int port) : sock_(port) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || sock_.fd() < 0) return;
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_.get(), pkiPath("ca.pem").c_str(), nullptr);
    SSL_CTX_use_PrivateKey_file(ctx_.get(), pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_certificate_file(ctx_.get(), pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
    // The new-session callback sees every ticket; nothing is kept.
    SSL_CTX_set_session_cache_mode(ctx_.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_.get(), [](SSL* ssl, SSL_SESSION*) {
      ++*static_cast<int*>(SSL_get_app_data(ssl));
      return 0;
    });
    // A read returns after each record that carries no data, so that the
    // reading loop can count tickets while they keep coming.
    SSL_CTX_clear_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return;
    SSL_set_app_data(ssl_.get(), &tickets_);
    SSL_set1_host(ssl_.get(), "localhost");
    SSL_set_fd(ssl_.get(), sock_.fd());
    connected_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }

  bool connected() const { return connected_; }
  int tickets() const { return tickets_; }
  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return sock_.fd(); }

  bool write(const std::string& data) {
    size_t written = 0;
    return SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) == 1;
  }

  // Reads without blocking on the socket until the server ends the
  // connection, `enough` says so, or 10 s pass; the application data goes
  // to received(). Returns whether the connection ended.
  bool readUntilEnd(const std::function<bool()>& enough) {
    fcntl(sock_.fd(), F_SETFL, fcntl(sock_.fd(), F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got) == 1) {
        received_.append(buffer, got);
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), 0);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ) return true;
      pollfd pfd{sock_.fd(), POLLIN, 0};
      poll(&pfd, 1, 100);
    }
    return false;
  }
  const std::string& received() const { return received_; }

 private:
  Socket sock_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool connected_ = false;
  int tickets_ = 0;
  std::string received_;
};

TEST(OpensslServer, ReportsItsPortAndLogAndIsReapedWithoutLeaks) {
  const int fdsBefore = openFdCount();
  pid_t pid = 0;
  {
    OpensslServer server({"-naccept", "1", "-rev", "-cert", pkiPath("server.pem"), "-key",
                          pkiPath("server.key")});
    pid = server.pid();
    {
      Tls13Client client(server.port());
      ASSERT_TRUE(client.connected());
      // -rev sends each line back reversed.
      ASSERT_TRUE(client.write(">olleh<\n"));
      client.readUntilEnd([&client] { return client.received().size() >= 8; });
      EXPECT_EQ(client.received(), "<hello>\n");
    }
    // -naccept 1: the server ends by itself after the one connection.
    const std::string log = server.logAtExit(std::chrono::seconds(10));
    EXPECT_NE(log.find("ACCEPT 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
        << log;
    EXPECT_NE(log.find("CONNECTION CLOSED"), std::string::npos) << log;
    EXPECT_EQ(server.waitForExit(std::chrono::milliseconds(0)), 0);
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(OpensslServer, ListensOnIpv6LoopbackAndStopsOnRequest) {
  OpensslServer server({"-cert", pkiPath("server.pem"), "-key", pkiPath("server.key")}, "::1");
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin6_addr = in6addr_loopback;
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  server.stop();
  EXPECT_EQ(kill(server.pid(), 0), -1) << "not reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST(OpensslServer, RefusesQuietWhichHidesThePort) {
  EXPECT_THROW(OpensslServer({"-quiet"}), std::invalid_argument);
}

TEST(TicketsFlood, SendsABacklogOfTicketsAndNoData) {
  TestServer server(tlsArgs({"--mode", "tickets-flood", "--delay-ms", "300"}));
  Tls13Client client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.tickets(), 0) << "no ticket belongs to the handshake";
  ASSERT_TRUE(client.write("<request/>"));
  const auto begin = std::chrono::steady_clock::now();
  // A backlog comes at once: far more than the one or two tickets a server
  // sends after a handshake.
  EXPECT_FALSE(client.readUntilEnd([&client] { return client.tickets() >= 1000; }))
      << "the connection ended before 1000 tickets";
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300))
      << "the backlog should be held back for --delay-ms";
  EXPECT_EQ(client.received(), "") << "tickets only, never application data";
}

TEST(TicketsFlood, StopsWhenThePeerGoesAway) {
  TestServer server({"--mode", "tickets-flood", "--delay-ms", "0", "--max-conn", "1",
                      "--cert", pkiPath("server.pem"), "--key", pkiPath("server.key")});
  {
    Tls13Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write("<request/>"));
    EXPECT_FALSE(client.readUntilEnd([&client] { return client.tickets() >= 10; }));
    EXPECT_EQ(client.received(), "");
  }
  // Its one connection done, the server exits by itself.
  EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)), 0) << server.log();
}

// Whether the socket has something to read within ms milliseconds.
bool readableWithin(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, ms) > 0;
}

TEST(ReplyEarly, AnswersAfterTheBytesItWaitsForAndThenReadsNoMore) {
  TestServer server(tlsArgs({"--no-tickets", "--mode", "reply-early", "--reply", "<early/>"}));
  Tls13Client client(server.port());
  ASSERT_TRUE(client.connected());
  // One byte short of the default 16384: no answer yet.
  ASSERT_TRUE(client.write(std::string(16383, 'q')));
  EXPECT_FALSE(readableWithin(client.fd(), 300)) << "answered before 16384 bytes";
  ASSERT_TRUE(client.write("q"));
  ASSERT_TRUE(readableWithin(client.fd(), 10000));
  char reply[64];
  size_t got = 0;
  ASSERT_EQ(SSL_read_ex(client.ssl(), reply, sizeof reply, &got), 1);
  EXPECT_EQ(std::string(reply, got), "<early/>");

  // A longer request now gets stuck: once the socket buffers are full,
  // nothing more goes out.
  fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  const std::string chunk(16384, 'q');
  const size_t limit = size_t{64} << 20;
  size_t written = 0;
  bool stuck = false;
  while (!stuck && written < limit) {
    size_t sent = 0;
    if (SSL_write_ex(client.ssl(), chunk.data(), chunk.size(), &sent) == 1) {
      written += sent;
      continue;
    }
    ASSERT_EQ(SSL_get_error(client.ssl(), 0), SSL_ERROR_WANT_WRITE);
    pollfd pfd{client.fd(), POLLOUT, 0};
    stuck = poll(&pfd, 1, 500) == 0;
  }
  EXPECT_TRUE(stuck) << written << " bytes went out";
  // SIGTERM ends the hold at once.
  EXPECT_EQ(server.stop(), 0);
}

TEST(ReplyEarly, StopsHoldingWhenThePeerCloses) {
  TestServer server(tlsArgs(
      {"--no-tickets", "--mode", "reply-early", "--bytes", "100", "--delay-ms", "600000", "--max-conn", "1"}));
  {
    Tls13Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write(std::string(100, 'q')));
    char reply[64];
    size_t got = 0;
    ASSERT_EQ(SSL_read_ex(client.ssl(), reply, sizeof reply, &got), 1);
    EXPECT_EQ(std::string(reply, got), "<reply status=\"ok\"/>");
  }
  EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)), 0);
}

// How a reply ended, as a plain OpenSSL client that reads to the end sees it.
struct Ending {
  bool handshake = false;
  std::string data;          // the application data of the whole connection
  std::string end;           // "close_notify", "eof", "alert N", "reset" or OpenSSL's reason
  bool insideRecord = false;  // the TCP stream ended part-way through a record
};

// Appends every byte read from the socket to the string that is the BIO's
// callback argument.
long recordRawInput(BIO* bio, int oper, const char* argp, size_t, int, long, int ret,
                    size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr) {
    reinterpret_cast<std::string*>(BIO_get_callback_arg(bio))->append(argp, *processed);
  }
  return ret;
}

// Whether the stream ends part-way through a record: walks the record
// headers from the first byte (every byte of TLS 1.2 and 1.3 is in a record).
bool endsInsideRecord(const std::string& raw) {
  size_t at = 0;
  while (at + 5 <= raw.size()) {
    const size_t length = (static_cast<unsigned char>(raw[at + 3]) << 8) |
                          static_cast<unsigned char>(raw[at + 4]);
    at += 5 + length;
  }
  return at != raw.size();
}

// One request to the server at port, then reads until the connection ends
// (10 s at most). `tickets` false: the client asks for no session ticket,
// so that it has no session to offer when the server renegotiates.
Ending readToTheEnd(int port, int version, bool tickets = true) {
  Ending result;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return result;
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), pkiPath("ca.pem").c_str(), nullptr);
  SSL_CTX_use_PrivateKey_file(ctx.get(), pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_certificate_file(ctx.get(), pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
  if (!tickets) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  Socket sock(port);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (sock.fd() < 0 || !ssl) return result;
  const timeval limit{10, 0};
  setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_set1_host(ssl.get(), "localhost");
  SSL_set_fd(ssl.get(), sock.fd());
  std::string raw;
  BIO_set_callback_ex(SSL_get_rbio(ssl.get()), recordRawInput);
  BIO_set_callback_arg(SSL_get_rbio(ssl.get()), reinterpret_cast<char*>(&raw));
  result.handshake = SSL_connect(ssl.get()) == 1;
  if (!result.handshake) return result;
  const std::string request = "<request/>";
  size_t written = 0;
  SSL_write_ex(ssl.get(), request.data(), request.size(), &written);
  char buffer[4096];
  size_t got = 0;
  while (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) result.data.append(buffer, got);
  const int error = SSL_get_error(ssl.get(), 0);
  const int reason = ERR_GET_REASON(ERR_peek_error());
  if (error == SSL_ERROR_ZERO_RETURN) {
    result.end = "close_notify";
  } else if (error == SSL_ERROR_SYSCALL && errno == ECONNRESET) {
    result.end = "reset";
  } else if (error == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    result.end = "eof";
  } else if (error == SSL_ERROR_SSL && reason >= SSL_AD_REASON_OFFSET) {
    result.end = "alert " + std::to_string(reason - SSL_AD_REASON_OFFSET);
  } else {
    result.end = "error " + std::to_string(error) + ": " +
                 ERR_reason_error_string(ERR_peek_error());
  }
  ERR_clear_error();
  result.insideRecord = endsInsideRecord(raw);
  return result;
}

struct EndingCase {
  const char* mode;
  std::string data;
  const char* end;
  bool insideRecord;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.mode; }

class ServerEnding : public ::testing::TestWithParam<std::tuple<EndingCase, const char*>> {};

// The modes that cut a reply, each cut as it says, under TLS 1.2 and 1.3;
// fixed shows that the client tells close_notify from the other ends.
TEST_P(ServerEnding, EndsTheReplyAsTheModeSays) {
  const EndingCase& c = std::get<0>(GetParam());
  const std::string version = std::get<1>(GetParam());
  TestServer server(tlsArgs({"--mode", c.mode, "--tls-max", version}));
  const Ending result =
      readToTheEnd(server.port(), version == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION);
  ASSERT_TRUE(result.handshake);
  EXPECT_EQ(result.data, c.data);
  EXPECT_EQ(result.end, c.end);
  EXPECT_EQ(result.insideRecord, c.insideRecord);
}

const std::string kReply = "<reply status=\"ok\"/>";

INSTANTIATE_TEST_SUITE_P(
    Modes, ServerEnding,
    ::testing::Combine(
        ::testing::Values(EndingCase{"fixed", kReply, "close_notify", false},
                          EndingCase{"cut-fin", kReply.substr(0, 10), "eof", false},
                          EndingCase{"whole-fin", kReply, "eof", false},
                          EndingCase{"cut-fin-record", kReply.substr(0, 10), "eof", true},
                          // Under TLS 1.3 the half must not wait behind the
                          // session tickets until the reset discards it.
                          EndingCase{"reset-mid", kReply.substr(0, 10), "reset", false},
                          // 20: bad_record_mac
                          EndingCase{"cut-alert", kReply.substr(0, 10), "alert 20", false}),
        ::testing::Values("1.2", "1.3")),
    [](const ::testing::TestParamInfo<std::tuple<EndingCase, const char*>>& p) {
      std::string name = std::string(std::get<0>(p.param).mode) + "_tls" + std::get<1>(p.param);
      for (char& ch : name) {
        if (ch == '-' || ch == '.') ch = '_';
      }
      return name;
    });

// The renegotiating server sets no session id context: a client that
// offers its session in the new handshake gets OpenSSL's internal_error
// alert; one without a session to offer gets the reply.
TEST(Renegotiate, AnswersAfterANewHandshakeUnlessASessionIsOffered) {
  TestServer server(tlsArgs({"--mode", "renegotiate", "--tls-max", "1.2"}));
  const Ending withoutSession = readToTheEnd(server.port(), TLS1_2_VERSION, false);
  ASSERT_TRUE(withoutSession.handshake);
  EXPECT_EQ(withoutSession.data, kReply);
  EXPECT_EQ(withoutSession.end, "close_notify");
  const Ending offeringSession = readToTheEnd(server.port(), TLS1_2_VERSION, true);
  ASSERT_TRUE(offeringSession.handshake);
  EXPECT_EQ(offeringSession.data, "");
  EXPECT_EQ(offeringSession.end, "alert 80");  // internal_error
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// --count-file: 0 at the start, one more for each request read, none for a
// connection that never gets as far as a request.
TEST(TestServer, CountsTheRequestsItReads) {
  const std::string path =
      ::testing::TempDir() + "cv-count-" + std::to_string(getpid()) + ".txt";
  TestServer server(tlsArgs({"--count-file", path}));
  EXPECT_EQ(fileText(path), "0\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange(server.port(), "client.pem").handshake);
  {
    Socket bare(server.port());
    ASSERT_GE(bare.fd(), 0);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(fileText(path), "3\n");
  std::remove(path.c_str());
}

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// One TLS 1.3 exchange that offers `offer` (when not null) and reads the
// reply to its end. Returns whether the handshake resumed (-1: it failed)
// and leaves the connection's session, for a later offer, in *kept.
int resumingExchange(int port, SSL_SESSION* offer, SessionPtr* kept, std::string* reply) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_use_PrivateKey_file(ctx.get(), pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_certificate_file(ctx.get(), pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
  Socket sock(port);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  const timeval limit{10, 0};
  setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_set_fd(ssl.get(), sock.fd());
  // A copy: a failed handshake marks the session it offered as spent.
  const SessionPtr copy(offer != nullptr ? SSL_SESSION_dup(offer) : nullptr);
  if (copy) SSL_set_session(ssl.get(), copy.get());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return -1;
  }
  SSL_write(ssl.get(), "<r/>", 4);
  char buffer[4096];
  size_t got = 0;
  reply->clear();
  // The session tickets of TLS 1.3 come with the first read.
  while (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) reply->append(buffer, got);
  ERR_clear_error();
  // Freed without a shutdown, the connection would mark its session as
  // not resumable.
  SSL_set_shutdown(ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  kept->reset(SSL_get1_session(ssl.get()));
  return SSL_session_reused(ssl.get());
}

// --refuse-resumption-once fails the first handshake that offers a session
// and resumes later offers; --fixed-first serves its connections as fixed
// before --mode (here cut-fin) takes over.
TEST(TestServer, RefusesResumptionOnceAndServesTheFirstConnectionsAsFixed) {
  TestServer server({"--mode", "cut-fin", "--fixed-first", "1", "--refuse-resumption-once",
                     "--cert", pkiPath("server.pem"), "--key", pkiPath("server.key"), "--quiet"});
  SessionPtr session;
  std::string reply;
  ASSERT_EQ(resumingExchange(server.port(), nullptr, &session, &reply), 0);
  EXPECT_EQ(reply, kReply) << "the first connection is served as fixed";
  ASSERT_TRUE(session);
  SessionPtr ignored;
  EXPECT_EQ(resumingExchange(server.port(), session.get(), &ignored, &reply), -1);
  EXPECT_EQ(resumingExchange(server.port(), session.get(), &ignored, &reply), 1);
  EXPECT_EQ(reply, kReply.substr(0, kReply.size() / 2)) << "later ones as cut-fin";
}


// The ClientHello sizes of the resumed handshakes in a server's log.
std::vector<size_t> resumedClientHellos(const std::string& log) {
  std::vector<size_t> sizes;
  const std::string mark = ", resumed, ClientHello ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    sizes.push_back(std::stoul(log.substr(at + mark.size())));
  }
  return sizes;
}

// Bytes of the client certificate in DER, as a session carries it.
size_t clientCertificateBytes() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pkiPath("client.pem").c_str(), "r"),
                                             &std::fclose);
  if (!file) return 0;
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                               &X509_free);
  const int bytes = cert ? i2d_X509(cert.get(), nullptr) : 0;
  return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// Both kinds of ticket resume, again and again from the newest session.
// A stateless ticket carries the session, the client's certificate with
// it; a stateful one only names the session in the server's cache, so its
// ClientHello is smaller by at least that certificate.
TEST(TestServer, ResumesFromStatelessAndStatefulTickets) {
  size_t helloBytes[2] = {0, 0};
  for (const bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "--stateful-tickets" : "stateless tickets");
    std::vector<std::string> args = {"--cert", pkiPath("server.pem"), "--key",
                                     pkiPath("server.key"), "--ca", pkiPath("ca.pem")};
    if (stateful) args.push_back("--stateful-tickets");
    TestServer server(args);
    SessionPtr session;
    std::string reply;
    ASSERT_EQ(resumingExchange(server.port(), nullptr, &session, &reply), 0);
    for (int i = 0; i < 2; ++i) {
      SessionPtr newer;
      ASSERT_EQ(resumingExchange(server.port(), session.get(), &newer, &reply), 1);
      EXPECT_EQ(reply, kReply);
      session = std::move(newer);
    }
    EXPECT_EQ(server.stop(), 0);
    const std::vector<size_t> sizes = resumedClientHellos(server.log());
    ASSERT_EQ(sizes.size(), 2u) << server.log();
    EXPECT_EQ(sizes[0], sizes[1]);
    helloBytes[stateful ? 1 : 0] = sizes[1];
  }
  const size_t certificate = clientCertificateBytes();
  ASSERT_GT(certificate, 0u);
  EXPECT_GE(helloBytes[0], helloBytes[1] + certificate)
      << "stateless " << helloBytes[0] << " bytes, stateful " << helloBytes[1];
}

TEST(TestServer, RefusesStatefulTicketsWithOptionsTheyContradict) {
  for (const char* other : {"--no-tickets", "--refuse-resumption", "--refuse-resumption-once"}) {
    try {
      TestServer server(tlsArgs({"--stateful-tickets", other}));
      ADD_FAILURE() << "--stateful-tickets with " << other << " should not start";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("exit status 2"), std::string::npos) << e.what();
    }
  }
}

// Runs `body` in a child process inside a network namespace of its own,
// with its loopback up and net.ipv4.tcp_fastopen set to `fastOpen` there
// (the machine's own setting stays as it is). Returns what the body
// reports, "" when all went as it should; "skip: ..." where no namespace
// can be made.
std::string inPrivateNetwork(int fastOpen, const std::function<std::string()>& body) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return "fork failed";
  }
  if (child == 0) {
    close(report[0]);
    std::string result;
    if (unshare(CLONE_NEWNET) != 0) {
      result = std::string("skip: no network namespace can be made here (") +
               std::strerror(errno) + "; it needs root)";
    } else {
      const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      std::strcpy(lo.ifr_name, "lo");
      lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      std::ofstream sysctl("/proc/sys/net/ipv4/tcp_fastopen");
      sysctl << fastOpen << "\n";
      sysctl.close();
      if (sock < 0 || ioctl(sock, SIOCSIFFLAGS, &lo) != 0) {
        result = "cannot bring the namespace's loopback up";
      } else if (!sysctl) {
        result = "cannot set net.ipv4.tcp_fastopen in the namespace";
      } else {
        try {
          result = body();
        } catch (const std::exception& e) {
          result = e.what();
        }
      }
      if (sock >= 0) close(sock);
    }
    const ssize_t written = write(report[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  close(report[1]);
  std::string result;
  char buffer[1024];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (the child failed)";
  return result;
}

// Connects to 127.0.0.1:port with the bytes in the SYN where the kernel
// has a Fast Open cookie for the server, and says whether the server took
// them with the SYN.
bool fastOpenDataTaken(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  tcp_info info{};
  socklen_t length = sizeof info;
  const bool sent = sendto(fd, "hello", 5, MSG_FASTOPEN, reinterpret_cast<sockaddr*>(&addr),
                           sizeof addr) == 5;
  const bool taken = sent && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                     (info.tcpi_options & TCPI_OPT_SYN_DATA) != 0;
  close(fd);
  return taken;
}

// --fast-open takes data with the SYN once the client has the server's
// cookie (its first connection gets it), where the kernel allows servers
// to; where it does not, the server says so and serves plain connections.
TEST(TestServer, AcceptsFastOpenWhereTheKernelAllowsIt) {
  struct Case {
    int sysctl;
    bool taken;
  };
  for (const Case c : {Case{3, true}, Case{1, false}}) {
    SCOPED_TRACE("net.ipv4.tcp_fastopen=" + std::to_string(c.sysctl));
    const std::string outcome = inPrivateNetwork(c.sysctl, [&]() -> std::string {
      TestServer server({"--mode", "raw-close", "--fast-open"});
      std::string problems;
      if (fastOpenDataTaken(server.port())) problems += "the first SYN took data; ";
      for (int i = 0; i < 2; ++i) {
        if (fastOpenDataTaken(server.port()) != c.taken) {
          problems += c.taken ? "a later SYN took no data; " : "a SYN took data; ";
        }
      }
      server.stop();
      const bool warned = server.log().find("warning: --fast-open") != std::string::npos;
      if (warned == c.taken) problems += "warning " + std::string(warned ? "" : "not ") + "given";
      return problems.empty() ? "" : problems + "\n" + server.log();
    });
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
  }
}

}  // namespace
