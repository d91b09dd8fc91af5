// Per-transaction cost of the library's exchange beside the limit that no
// client can go below: a handshake with a context made once.
//
//   transaction_bench send  N PEM HOST PORT   cv_send, N times in a row
//   transaction_bench limit N PEM HOST PORT   one context made once, then N
//                                             full handshakes with write+read
//   transaction_bench pair  N PEM HOST PORT   both of the above in one process,
//                                             alternating per transaction
//   transaction_bench random N                createRandom(4095), N times
//   transaction_bench stepped PEM HOST PORT   one transaction per line read
//                                             on standard input: "c" a
//                                             cv_send, "e" a resumed limit
//                                             transaction (variant (e))
//
// Prints one duration per line, in microseconds, in the order run; pair
// prints two per line, cv_send's and the limit's, after one untimed
// transaction of each has paid the one-time set-up. Pairs see the same
// moment of a busy machine, so their ratio is steadier than that of
// separate runs. The trust
// store is whatever OpenSSL's default verify locations say (SSL_CERT_FILE,
// SSL_CERT_DIR). A failed transaction stops the run with a message on
// standard error and exit status 1, so that a broken setup never passes for
// a fast one. run_transaction_bench.sh drives this and prints the table.
//
// stepped answers each line with "WALL CPU", the transaction's wall time
// and the CPU time this process spent on it (user and system, every thread
// of the process), both in microseconds. A driver in another process (the
// paired variant of php_variants.php) alternates these transactions with
// its own, so that PHP's calls and the limit see the same moment of the
// machine.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "cvssl/makerand.h"
#include "ssl_handles.h"
#include "cvssl/cvssl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "<request type=\"ping\" id=\"1\"/>";
constexpr int kReplySize = 16384 + 1;
constexpr int kSeedBytes = 4095;

using cvssl_internal::SslCtxPtr;
using cvssl_internal::SslPtr;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// A socket closed on every path.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transaction_bench: %s\n", what.c_str());
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    std::fprintf(stderr, "transaction_bench: OpenSSL: %s\n", text.data());
  }
  std::exit(1);
}

// A reply counts only when it is the server's text, not an error of ours.
bool isServerReply(const char* reply) {
  return reply[0] == '<' && std::strncmp(reply, "<r_error>", 9) != 0;
}

// Variant (c): the library's call, as a caller uses it. Returns the
// duration in microseconds.
double sendTransaction(const char* pem, const char* host, int port, char* reply) {
  Clock::time_point start = Clock::now();
  cv_send(kRequest, pem, host, port, reply, kReplySize);
  double us = microsecondsSince(start);
  if (!isServerReply(reply)) fail(std::string("cv_send: ") + reply);
  return us;
}

void runSend(int count, const char* pem, const char* host, int port) {
  std::vector<char> reply(kReplySize);
  for (int i = 0; i < count; ++i) {
    std::printf("%.1f\n", sendTransaction(pem, host, port, reply.data()));
  }
}

// Resident memory of the process now, in bytes (VmRSS).
long residentBytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) fail("cannot read /proc/self/status");
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  if (kib < 0) fail("no VmRSS in /proc/self/status");
  return kib * 1024;
}

// What one kept client context costs: N tenants (copies of PEM whose bytes
// differ by a comment line, in a temporary folder) each make one call, so
// that the cache keeps N contexts, each with its session. Prints the growth
// of resident memory per context, after a first tenant has paid the
// process's one-time set-up.
void runContexts(int count, const char* pem, const char* host, int port) {
  char folder[] = "/tmp/cv-contexts-XXXXXX";
  if (mkdtemp(folder) == nullptr) fail("cannot make a temporary folder");
  std::FILE* in = std::fopen(pem, "rb");
  if (in == nullptr) fail(std::string("cannot read ") + pem);
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
  std::fclose(in);
  std::vector<std::string> files;
  for (int i = 0; i <= count; ++i) {
    files.push_back(std::string(folder) + "/tenant-" + std::to_string(i) + ".pem");
    std::FILE* out = std::fopen(files.back().c_str(), "wb");
    if (out == nullptr) fail("cannot write " + files.back());
    std::fprintf(out, "%s# tenant %d\n", text.c_str(), i);
    std::fclose(out);
  }
  cvssl_set_max_contexts(count + 1);
  std::vector<char> reply(kReplySize);
  sendTransaction(files[0].c_str(), host, port, reply.data());
  const long before = residentBytes();
  for (int i = 1; i <= count; ++i) sendTransaction(files[i].c_str(), host, port, reply.data());
  const long after = residentBytes();
  for (const std::string& file : files) std::remove(file.c_str());
  rmdir(folder);
  std::printf("%d contexts: %ld bytes of resident memory each\n", count,
              (after - before) / count);
}

// The context of variant (d): made once, with the same settings as the
// library's (verify the server, default trust, TLS 1.2 at least, the key and
// certificate from the PEM, no session or ticket kept).
SslCtxPtr makeLimitContext(const char* pem, bool resume = false) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) fail("SSL_CTX_new failed");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    fail("cannot set the minimum protocol version");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    fail("cannot load the default verify locations");
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), pem, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_certificate_file(ctx.get(), pem, SSL_FILETYPE_PEM) != 1) {
    fail(std::string("cannot load the key and certificate of ") + pem);
  }
  if (resume) {
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  }
  return ctx;
}

// Connects to the first address of the list that accepts; -1 when none does.
int connectFirst(const addrinfo* list) {
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    close(fd);
  }
  return -1;
}

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// One handshake, request and reply over ctx: a full handshake, or with
// `session` the resumption of the session it holds (which it then replaces
// with the newest). The name is resolved once, before the run: what is
// timed is what every transaction has to do.
void limitTransaction(SSL_CTX* ctx, const addrinfo* addresses, const char* host,
                      char* reply, SessionPtr* session = nullptr) {
  Socket sock(connectFirst(addresses));
  if (sock.fd() < 0) fail("connect failed");
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) fail("SSL_new failed");
  if (SSL_set_tlsext_host_name(ssl.get(), host) != 1 || SSL_set1_host(ssl.get(), host) != 1) {
    fail("cannot name the server");
  }
  if (SSL_set_fd(ssl.get(), sock.fd()) != 1) fail("SSL_set_fd failed");
  if (session != nullptr && *session) SSL_set_session(ssl.get(), session->get());
  if (SSL_connect(ssl.get()) != 1) fail("handshake failed");
  const int len = static_cast<int>(std::strlen(kRequest));
  if (SSL_write(ssl.get(), kRequest, len) != len) fail("SSL_write failed");
  int n = SSL_read(ssl.get(), reply, kReplySize - 1);
  if (n <= 0) fail("SSL_read failed");
  reply[n] = '\0';
  if (!isServerReply(reply)) fail(std::string("unexpected reply: ") + reply);
  if (session != nullptr) {
    session->reset(SSL_get1_session(ssl.get()));
    SSL_shutdown(ssl.get());  // keeps the session resumable
  }
}

// The server's addresses, looked up once before the timed loop.
AddrInfoPtr resolve(const char* host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) {
    fail(std::string("cannot resolve ") + host);
  }
  return AddrInfoPtr(found);
}

// Variant (d).
void runLimit(int count, const char* pem, const char* host, int port) {
  SslCtxPtr ctx = makeLimitContext(pem);
  AddrInfoPtr addresses = resolve(host, port);
  std::vector<char> reply(kReplySize);
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    limitTransaction(ctx.get(), addresses.get(), host, reply.data());
    std::printf("%.1f\n", microsecondsSince(start));
  }
}

// Variant (e): the context made once, every handshake after the first a
// resumption. Prints whether the last one resumed on standard error.
void runResumed(int count, const char* pem, const char* host, int port) {
  SslCtxPtr ctx = makeLimitContext(pem, true);
  AddrInfoPtr addresses = resolve(host, port);
  std::vector<char> reply(kReplySize);
  SessionPtr session;
  limitTransaction(ctx.get(), addresses.get(), host, reply.data(), &session);
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    limitTransaction(ctx.get(), addresses.get(), host, reply.data(), &session);
    std::printf("%.1f\n", microsecondsSince(start));
  }
}

// (c) and (d) alternating, each going first every other time.
void runPair(int count, const char* pem, const char* host, int port) {
  SslCtxPtr ctx = makeLimitContext(pem);
  AddrInfoPtr addresses = resolve(host, port);
  std::vector<char> reply(kReplySize);
  auto limitUs = [&] {
    Clock::time_point start = Clock::now();
    limitTransaction(ctx.get(), addresses.get(), host, reply.data());
    return microsecondsSince(start);
  };
  sendTransaction(pem, host, port, reply.data());
  limitUs();
  for (int i = 0; i < count; ++i) {
    double sendUs = 0;
    double limit = 0;
    if (i % 2 == 0) {
      sendUs = sendTransaction(pem, host, port, reply.data());
      limit = limitUs();
    } else {
      limit = limitUs();
      sendUs = sendTransaction(pem, host, port, reply.data());
    }
    std::printf("%.1f %.1f\n", sendUs, limit);
  }
}

// CPU time of the whole process so far (user and system), in microseconds.
double processCpuMicroseconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) fail("getrusage failed");
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// cv_send (c) and the resumed limit (e) on request, one per line of
// standard input, until its end. The limit's first transaction is a full
// handshake that gets the session: the driver leaves out the first answer
// of each kind.
void runStepped(const char* pem, const char* host, int port) {
  SslCtxPtr ctx = makeLimitContext(pem, true);
  AddrInfoPtr addresses = resolve(host, port);
  std::vector<char> reply(kReplySize);
  SessionPtr session;
  std::string command;
  while (std::getline(std::cin, command)) {
    const double cpuStart = processCpuMicroseconds();
    const Clock::time_point start = Clock::now();
    if (command == "c") {
      cv_send(kRequest, pem, host, port, reply.data(), kReplySize);
      if (!isServerReply(reply.data())) fail(std::string("cv_send: ") + reply.data());
    } else if (command == "e") {
      limitTransaction(ctx.get(), addresses.get(), host, reply.data(), &session);
    } else {
      fail("stepped: unknown command \"" + command + "\" (c or e)");
    }
    const double wall = microsecondsSince(start);
    std::printf("%.1f %.1f\n", wall, processCpuMicroseconds() - cpuStart);
    std::fflush(stdout);
  }
}

// createRandom as cv_send calls it for each transaction.
void runRandom(int count) {
  std::array<unsigned char, kSeedBytes> buf{};
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    bool ok = createRandom(buf.data(), kSeedBytes);
    double us = microsecondsSince(start);
    if (!ok) fail("createRandom failed");
    std::printf("%.2f\n", us);
  }
}

int parseCount(const char* text) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > 1000000) {
    fail(std::string("bad count: ") + text);
  }
  return static_cast<int>(n);
}

int parsePort(const char* text) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > 65535) {
    fail(std::string("bad port: ") + text);
  }
  return static_cast<int>(n);
}

int usage() {
  std::fprintf(stderr,
               "usage: transaction_bench send|limit|resumed|pair|contexts N PEM HOST PORT\n"
               "       transaction_bench random N\n"
               "       transaction_bench stepped PEM HOST PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "random" && argc == 3) {
    runRandom(parseCount(argv[2]));
    return 0;
  }
  if (mode == "stepped" && argc == 5) {
    runStepped(argv[2], argv[3], parsePort(argv[4]));
    return 0;
  }
  if ((mode == "send" || mode == "limit" || mode == "resumed" || mode == "pair" ||
       mode == "contexts") &&
      argc == 6) {
    int count = parseCount(argv[2]);
    int port = parsePort(argv[5]);
    if (mode == "send") {
      runSend(count, argv[3], argv[4], port);
    } else if (mode == "limit") {
      runLimit(count, argv[3], argv[4], port);
    } else if (mode == "resumed") {
      runResumed(count, argv[3], argv[4], port);
    } else if (mode == "contexts") {
      runContexts(count, argv[3], argv[4], port);
    } else {
      runPair(count, argv[3], argv[4], port);
    }
    return 0;
  }
  return usage();
}
